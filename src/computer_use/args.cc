#include "computer_use/args.h"
