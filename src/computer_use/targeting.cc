#include "computer_use/targeting.h"
