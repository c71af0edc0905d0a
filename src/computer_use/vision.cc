#include "computer_use/vision.h"
