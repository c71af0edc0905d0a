/*
 * Checks how the workspace manager address, the TLS mode and the finished endpoint follow from the
 * caller's argument, the environment and the options. The tests are tables: a ScopedEnv is set up
 * before the function under test runs, because the variables are read during that call. Where
 * logging is part of the behaviour, a CaptureSink is created before the call too, so that it can
 * see the records. Refusals are judged by their outermost message and, for malformed addresses, by
 * the cause beneath it.
 */
#include "manager/endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/test_env.h"
#include "telemetry/capture_sink.h"

namespace manager::client {
namespace {

struct AddrCase {
  const char* name;
  std::optional<std::string> arg;
  const char* grpc_env;   // nullptr: unset
  const char* actor_env;  // nullptr: unset
  std::string expected;
};

TEST(ResolveAddr, FirstNonBlankSourceWins) {
  // Most rows fill a lower source as well, so picking the wrong one shows up as "actor:3" or
  // "grpc:2". The bytes 0xFF and 0xFE never occur in UTF-8, so that row proves an unreadable
  // variable is passed over like a blank one instead of failing the call.
  const AddrCase cases[] = {
      {"argument wins", std::string("arg:1"), "grpc:2", "actor:3", "arg:1"},
      {"argument is trimmed", std::string("  arg:1 \n"), nullptr, nullptr, "arg:1"},
      {"blank argument counts as absent", std::string(" \t "), "grpc:2", "actor:3", "grpc:2"},
      {"grpc variable before actor", std::nullopt, " grpc:2 ", "actor:3", "grpc:2"},
      {"blank grpc variable is skipped", std::nullopt, "   ", "actor:3", "actor:3"},
      {"invalid UTF-8 variable is skipped", std::nullopt, "\xff\xfe", "actor:3", "actor:3"},
      {"default without any", std::nullopt, nullptr, nullptr, default_addr()},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::test::ScopedEnv env;
    env.put("WORKSPACE_MANAGER_GRPC_ADDR", c.grpc_env);
    env.put("WORKSPACE_MANAGER_ACTOR_ADDR", c.actor_env);
    // An absent argument must stay nullopt, distinct from blank text. The view borrows from the
    // case's own string, which outlives the call.
    std::optional<std::string_view> arg;
    if (c.arg) arg = *c.arg;
    EXPECT_EQ(resolve_addr(arg), c.expected);
  }
  // Only the port of the default is fixed here; its host part is left open.
  EXPECT_TRUE(default_addr().ends_with(":4456"));
}

struct SecureCase {
  const char* value;  // nullptr: unset
  TlsMode mode;
  bool warns;
};

TEST(TlsModeFromEnv, FollowsTheSecureTable) {
  // Words are matched after trimming and without regard to case, as " TRUE " and "Yes" show. Text
  // that is no known word, the empty string included, gives Plain with a warning, while an unset
  // variable and the non-UTF-8 byte give Plain silently.
  const SecureCase cases[] = {
      {nullptr, TlsMode::Plain, false}, {"1", TlsMode::Tls, false},    {" TRUE ", TlsMode::Tls, false},
      {"on", TlsMode::Tls, false},      {"Yes", TlsMode::Tls, false},  {"0", TlsMode::Plain, false},
      {"Off", TlsMode::Plain, false},   {"no", TlsMode::Plain, false}, {"false", TlsMode::Plain, false},
      {"2", TlsMode::Plain, true},      {"", TlsMode::Plain, true},    {"  ", TlsMode::Plain, true},
      {"\xff", TlsMode::Plain, false},
  };
  for (const SecureCase& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    config::test::ScopedEnv env;
    env.put("SECURE", c.value);
    telemetry::CaptureSink sink;
    EXPECT_EQ(tls_mode_from_env(), c.mode);
    const auto warnings = sink.with_message("unknown SECURE value, defaulting to false (no TLS)");
    // ASSERT, since warnings[0] is read below. Rows that expect no warning also fail here if one
    // was logged.
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      const telemetry::FieldValue* secure = telemetry::find_field(warnings[0], "secure");
      ASSERT_NE(secure, nullptr);
      EXPECT_EQ(*secure, telemetry::FieldValue(std::string(c.value)));  // as read, untrimmed
    }
  }
}

TEST(BuildEndpoint, FormsTheUriAndTheTarget) {
  struct Case {
    const char* secure;
    const char* addr;
    const char* uri;
    const char* target;
  };
  // The uri keeps the address as given behind http or https, but the target gains a port when the
  // address has none: "manager" becomes manager:80 with SECURE=0 and manager:443 with SECURE=1.
  // The colons inside "[::1]" are not taken for a port separator.
  const Case cases[] = {
      {"0", "manager.internal:4456", "http://manager.internal:4456", "dns:///manager.internal:4456"},
      {"1", "127.0.0.1:9000", "https://127.0.0.1:9000", "dns:///127.0.0.1:9000"},
      {"0", "[::1]:4456", "http://[::1]:4456", "dns:///[::1]:4456"},
      {"0", "manager", "http://manager", "dns:///manager:80"},
      {"1", "manager", "https://manager", "dns:///manager:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    config::test::ScopedEnv env;
    env.set("SECURE", c.secure);
    telemetry::CaptureSink sink;
    auto endpoint = build_endpoint(c.addr);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().to_string();
    EXPECT_EQ(endpoint->uri, c.uri);
    EXPECT_EQ(endpoint->target, c.target);
    // Holds for both modes: a plain endpoint carries a credentials object too, not null.
    EXPECT_NE(endpoint->credentials, nullptr);
    const auto built = sink.with_message("workspace manager endpoint built");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(*telemetry::find_field(built[0], "endpoint"), telemetry::FieldValue(std::string(c.uri)));
    EXPECT_EQ(*telemetry::find_field(built[0], "mode"),
              telemetry::FieldValue(telemetry::Bare{std::string(c.secure[0] == '1' ? "Tls" : "Plain")}));
  }
}

// The refusal quotes the address as it was given (never with the scheme the
// endpoint would add) and says the form it must have.
TEST(BuildEndpoint, RefusesAddressesThatAreNotHostAndPort) {
  struct Case {
    std::string addr;
    std::string quoted;
    std::string cause;
  };
  // The quoted form is escaped: the last address ends in a real line feed, while its raw string
  // holds a backslash and an "n", so the message stays on one line. 99999 is refused because ports
  // end at 65535.
  const std::vector<Case> cases = {
      {"", R"("")", "empty host"},
      {"host name:1", R"("host name:1")", "invalid character in host"},
      {"host:99999", R"("host:99999")", "invalid port"},
      {"host:", R"("host:")", "invalid port"},
      {"host:12ab", R"("host:12ab")", "invalid port"},
      {"a/b:1", R"("a/b:1")", "invalid character in host"},
      {"[::1", R"("[::1")", "unclosed '[' in host"},
      {"u@host:1", R"("u@host:1")", "invalid character in host"},
      {"host:1:2", R"("host:1:2")", "invalid port"},
      {"http://127.0.0.1:4456", R"("http://127.0.0.1:4456")", "the address names a scheme"},
      {"https://manager", R"("https://manager")", "the address names a scheme"},
      {"grpc://[::1]:1", R"("grpc://[::1]:1")", "the address names a scheme"},
      {"host:1\n", R"("host:1\n")", "invalid port"},
  };
  // The wording must be the same in both modes, which shows that neither http nor https leaks into
  // the quoted address.
  for (const char* secure : {"0", "1"}) {
    config::test::ScopedEnv env;
    env.set("SECURE", secure);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.addr + " SECURE=" + secure);
      auto endpoint = build_endpoint(c.addr);
      ASSERT_FALSE(endpoint.has_value());
      EXPECT_EQ(endpoint.error().outermost(),
                "invalid workspace manager address " + c.quoted + " (expected host:port, without a scheme)");
      // Two links: the refusal itself, then its cause. The size is asserted first because index 1
      // is read next.
      ASSERT_EQ(endpoint.error().chain().size(), 2u);
      EXPECT_EQ(endpoint.error().chain()[1], c.cause);
    }
  }
}

TEST(BuildEndpoint, UnreadableRootsFailTheTlsSetUp) {
  config::test::ScopedEnv env;
  env.set("SECURE", "yes");
  // The address is well formed, so the failure has to come from the root file. Only the outermost
  // message is pinned; the cause beneath it is left open.
  auto endpoint = build_endpoint("127.0.0.1:1", EndpointOptions{"/nonexistent/ca.pem"});
  ASSERT_FALSE(endpoint.has_value());
  EXPECT_EQ(endpoint.error().outermost(), "failed to configure TLS for workspace manager");
}

}  // namespace
}  // namespace manager::client
