#include "main/helper.h"
