// Enumerator names of the device API as its XML rendering writes them, by number.
#pragma once

// Each answers a name in static storage, or null for a number outside the table.
const char* GetEventIdName(unsigned int eventId);        // 0..75
const char* GetMediumColorName(unsigned int color);      // 0..34
const char* GetMediumTypeName(unsigned int type);        // 0..49
const char* GetSETypeName(unsigned int seType);          // 1..9
