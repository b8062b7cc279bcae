// The nine families' status maps, compiled from the CSV files beside this library (one per
// family; Wexal and Pradow share one). Each ends with the row {-1, ..., flags 0}.
#pragma once

#include "ui/Machine.h"

namespace ui {

extern const CStatusMap kStatusMapQuarn[];
extern const CStatusMap kStatusMapFerlo[];
extern const CStatusMap kStatusMapTalmo[];
extern const CStatusMap kStatusMapDrust[];
extern const CStatusMap kStatusMapWexal[];
extern const CStatusMap kStatusMapPradow[];
extern const CStatusMap kStatusMapOstel[];
extern const CStatusMap kStatusMapHembry[];
extern const CStatusMap kStatusMapCivra[];

}  // namespace ui
