// The small-region path.
#include "region.h"

bool smallPathFits(const int32_t*, int32_t) { return false; }
ErrorPath* newSmallPath(const RegionData& region) { return newFramePath(region); }
