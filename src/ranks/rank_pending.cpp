// Rank entry points that are not built yet.
#include "ranks/rank.h"
