#include "update/update_record.h"
