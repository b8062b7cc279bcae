// Whether a log record posted now reaches anyone: a logger of this process (a log window or
// viewer holding one) or the test hook. Callers that build a costly text for a record (a whole
// document, masked) look first; PostLogMessage itself sends nothing to the logger's thread
// while no logger is alive.
#pragma once

bool IsLogWanted();
