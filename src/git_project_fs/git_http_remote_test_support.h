// Test support: a git remote over HTTP on 127.0.0.1. Debian's
// `git http-backend` serves bare repositories under a directory, behind a
// cpp-httplib server that answers 401 unless the request carries the
// expected Authorization header. On the first authorised request the server
// reads every process's command line from /proc (git is running then) and
// keeps whatever held the token, so a test can prove none did.
// With TLS it serves https with a certificate for 127.0.0.1 signed by a test
// CA of its own (ca_file(); git trusts it through GIT_SSL_CAINFO), so an
// installation-token URL can be cloned as it stands.
// The server runs on its own thread; its accessors are safe from any thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "git_project_fs/git_cmd.h"
#include "git_project_fs/git_test_support.h"
#include "proto/workspace_manager.h"
#include "tests/support/test_certificates.h"

namespace git_project_fs::test {

class GitHttpRemote {
 public:
  // Serves the bare repositories below `projects`; requests must carry
  // installation_auth_header(token) minus its "AUTHORIZATION: " name.
  enum class Scheme { kHttp, kHttps };
  GitHttpRemote(std::filesystem::path projects, std::string token, Scheme scheme = Scheme::kHttp)
      : projects_(std::move(projects)), token_(std::move(token)), scheme_(scheme) {
    const std::string header = installation_auth_header(token_);
    expected_ = header.substr(header.find(':') + 2);
    if (scheme_ == Scheme::kHttps) {
      certs_ = std::make_unique<test_support::TestCertificates>();
      server_ =
          std::make_unique<httplib::SSLServer>(certs_->server_cert_file().c_str(), certs_->server_key_file().c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~GitHttpRemote() {
    server_->stop();
    thread_.join();
  }

  std::string url(const std::string& repo) const {
    return std::string(scheme_ == Scheme::kHttps ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" +
           repo;
  }
  // The URL with the token as its user-info, as the manager hands it out.
  std::string installation_url(const std::string& repo) const {
    return "https://x-access-token:" + token_ + "@127.0.0.1:" + std::to_string(port_) + "/" + repo;
  }
  // The manager's clone credentials for `repo`: both URLs, as it answers.
  proto::GetGitCloneCredentialsResponse clone_credentials(const std::string& repo,
                                                          const std::string& default_branch) const {
    proto::GetGitCloneCredentialsResponse creds;
    creds.set_ok(true);
    creds.set_clone_url(url(repo));
    creds.set_authenticated_clone_url(installation_url(repo));
    creds.set_default_branch(default_branch);
    return creds;
  }
  // The CA that signed the https certificate; https only.
  std::filesystem::path ca_file() const { return certs_->ca_file(); }
  int authorised() const { return authorised_; }
  int refused() const { return refused_; }
  // Whether /proc was read while git ran, and the command lines that held
  // the token or its header.
  bool scanned() {
    std::lock_guard lock(mu_);
    return scanned_;
  }
  std::vector<std::string> leaks() {
    std::lock_guard lock(mu_);
    return leaks_;
  }
  // How many live processes had a command line naming git when /proc was read.
  int git_processes_seen() {
    std::lock_guard lock(mu_);
    return git_seen_;
  }

 private:
  void scan_proc() {
    std::lock_guard lock(mu_);
    if (scanned_) return;
    scanned_ = true;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Not an ifstream: a process that exits while it is read would make it
      // throw inside the request, and the clone would fail.
      std::string cmdline = cmdline_of(entry.path());
      const std::string argv0 = std::filesystem::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
      if (argv0 == "git" || argv0.starts_with("git-remote-")) ++git_seen_;
      const std::string b64 = expected_.substr(expected_.find(' ') + 1);
      if (cmdline.find(token_) != std::string::npos || cmdline.find(b64) != std::string::npos) {
        for (char& c : cmdline) {
          if (c == '\0') c = ' ';
        }
        leaks_.push_back(name + ": " + cmdline);
      }
    }
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != expected_) {
      ++refused_;
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      return;
    }
    ++authorised_;
    scan_proc();
    run_backend(req, res);
  }

  // Runs git http-backend as a CGI program for one request.
  void run_backend(const httplib::Request& req, httplib::Response& res) {
    char body_name[] = "/tmp/git-http-body-XXXXXX";
    const int body_fd = ::mkstemp(body_name);
    if (body_fd < 0) {
      res.status = 500;
      return;
    }
    (void)!::write(body_fd, req.body.data(), req.body.size());
    ::lseek(body_fd, 0, SEEK_SET);
    ::unlink(body_name);
    int out[2];
    if (::pipe(out) != 0) {
      ::close(body_fd);
      res.status = 500;
      return;
    }
    std::vector<std::string> env{
        "GIT_PROJECT_ROOT=" + projects_.string(),
        "GIT_HTTP_EXPORT_ALL=1",
        "PATH=/usr/bin:/bin",
        "REQUEST_METHOD=" + req.method,
        "PATH_INFO=" + req.path,
        "QUERY_STRING=" + query_of(req.target),
        "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
        "CONTENT_LENGTH=" + std::to_string(req.body.size()),
        "REMOTE_ADDR=127.0.0.1",
        "GIT_CONFIG_NOSYSTEM=1",
        "HOME=/nonexistent",
    };
    if (req.has_header("Content-Encoding"))
      env.push_back("HTTP_CONTENT_ENCODING=" + req.get_header_value("Content-Encoding"));
    if (req.has_header("Git-Protocol")) env.push_back("GIT_PROTOCOL=" + req.get_header_value("Git-Protocol"));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(body_fd, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      char prog[] = "/usr/lib/git-core/git-http-backend";
      char* argv[] = {prog, nullptr};
      ::execve(prog, argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(body_fd);
    std::string output;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // CGI: headers, a blank line, the body.
    size_t split = output.find("\r\n\r\n");
    size_t skip = 4;
    if (split == std::string::npos) {
      split = output.find("\n\n");
      skip = 2;
    }
    if (split == std::string::npos) {
      res.status = 500;
      return;
    }
    std::string content_type = "text/plain";
    res.status = 200;
    size_t pos = 0;
    const std::string head = output.substr(0, split);
    while (pos < head.size()) {
      size_t end = head.find('\n', pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos = end + 1;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, colon);
      const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
      if (key == "Status") {
        res.status = std::stoi(value);
      } else if (key == "Content-Type") {
        content_type = value;
      } else {
        res.set_header(key, value);
      }
    }
    res.set_content(output.substr(split + skip), content_type);
  }

  static std::string query_of(const std::string& target) {
    const size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }

  std::filesystem::path projects_;
  std::string token_;
  Scheme scheme_;
  std::string expected_;
  std::unique_ptr<test_support::TestCertificates> certs_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> authorised_{0};
  std::atomic<int> refused_{0};
  std::mutex mu_;
  bool scanned_ = false;
  int git_seen_ = 0;
  std::vector<std::string> leaks_;
};

}  // namespace git_project_fs::test
