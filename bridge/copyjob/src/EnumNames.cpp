/*
 * Translates numeric codes for events, medium colours, medium types and SE types into their names.
 * Each public function passes its own table to Lookup, which uses the code as the index and
 * returns null beyond the end. A name's position is therefore its code, and the tables hold no
 * other link between the two.
 */
#include "EnumNames.h"

namespace {

// Codes run from 0, JobAttributeChangedEvent, to 75, OptionStateChangedEvent. A name inserted or
// removed in the middle shifts all later codes, so new ones belong at the end.
const char* const kEventIds[] = {
    "JobAttributeChangedEvent", "JobSetCompletedMarkingEvent", "DocumentAttributeChangedEvent",
    "DocumentSheetMarkedEvent", "BJSAttributeChangedEvent", "BJSStateTransitionEvent",
    "BJSObjectAttributeChangedEvent", "BJSObjectStateTransitionEvent", "EJSAttributeChangedEvent",
    "EJSStateTransitionEvent", "CapabilityAttributeChangedEvent", "CapabilityStateTransitionEvent",
    "QueueOrderChangedEvent", "CompletedJobLogChangedEvent", "FaultLoggedEvent", "DiagnosticActionEvent",
    "DiagnosticComponentEvent", "SystemMgmtAttributeChangedEvent", "SystemMgmtStateTransitionEvent",
    "VideoMgrAttributeChangedEvent", "VideoMgrStateTransitionEvent", "SERegisteredEvent",
    "SEUnregisteredEvent", "ESSErrorAndWarningLoggedEvent", "ESSSDFaultEvent", "PlatformAvailableEvent",
    "TripleAAccountLimitExceededEvent", "StatusChangedEvent", "JobValidationErrorEvent",
    "BillingMeterIncrementedEvent", "MarkFeedEvent", "PlatformUnAvailableEvent",
    "TripleASrvAttributeChangedEvent", "MarkSrvMediaRequiredEvent", "QuorlSrvStateTransitionEvent",
    "ESSPMSrvAttChngEvent", "CRUReplacementProcessChangedEvent", "CRUManagerAttributeChangedEvent",
    "PastMidnightEvent", "QuorlACSRequestResultsEvent", "QuorlCallCloseoutResultsEvent",
    "TripleAAccountDeletedEvent", "QuorlAccStateTransitionEvent", "RDTAttributeChangedEvent",
    "RDTStateTransitionEvent", "UserActivityEvent", "FaultLogClearedEvent", "TemplatePoolSrvAttChngEvent",
    "TemplateListUpdatedEvent", "ESSPMStateTransitionEvent", "DCPMSrvAttChngEvent",
    "DCPMStateTransitionEvent", "QuorlJobActivateEvent", "SoftPowerDownRequestEvent",
    "EntryToPowerSaverFailedEvent", "SystemModeChangedEvent", "CounterUtilSrvRegEvent",
    "EPCRecoveryActionEvent", "ModuleAttributeChangedEvent", "JBASrvAttributeChangedEvent",
    "SWOptionMismatchEvent", "UIClientAttChngEvent", "DiagServiceTransitionEvent", "DistributionSrvAtt",
    "DistributionSrvStateTrans", "DistributionSrvJobAtt", "DistributionSrvDocAtt", "NetAuthSrvAtt",
    "EmbeddedFaxAttributeChangedEvent", "EmbeddedFaxManagerStateChangedEvent",
    "SystemMgmtOperationStatusEvent", "DiagnosticAnalogueComponentEvent",
    "TripleAAccountLimitExceededInfoEvent", "ScanServiceDetectionEvent", "OptionQuerySystemStatusEvent",
    "OptionStateChangedEvent"};

// The custom names are not in one run: MCUnspecified sits at 16 between MCCustom3 and MCCustom4,
// and MCSystemDefault at 21 between MCCustom7 and MCCustom8. A code cannot be computed from the
// custom number by one fixed offset.
const char* const kMediumColors[] = {
    "MCWhite",    "MCGreen",    "MCBuff",     "MCYellow",    "MCGoldenrod",    "MCBlue",     "MCPink",
    "MCTransparent", "MCIvory", "MCGray",     "MCRed",       "MCOrange",       "MCOtherColor", "MCCustom1",
    "MCCustom2",  "MCCustom3",  "MCUnspecified", "MCCustom4", "MCCustom5",     "MCCustom6",  "MCCustom7",
    "MCSystemDefault", "MCCustom8", "MCCustom9", "MCCustom10", "MCCustom11",  "MCCustom12", "MCCustom13",
    "MCCustom14", "MCCustom15", "MCCustom16", "MCCustom17",  "MCCustom18",     "MCCustom19", "MCCustom20"};

// The "undefined" entries at 2, 8, 10 and 11 keep the later names at their codes and must not be
// removed. They are returned as ordinary text, not as null. Positions differ from the colours:
// MTCustom8 is 24, MCCustom8 is 22.
const char* const kMediumTypes[] = {
    "MTStandard", "MTDrilled", "undefined", "MTEnvelope", "MTTransparency", "MTLetterhead", "MTLabels",
    "MTRecycled", "undefined", "MTOtherType", "undefined", "undefined", "MTBond", "MTPrePrinted",
    "MTCardStock", "MTCustom1", "MTCustom2", "MTCustom3", "MTUnspecified", "MTCustom4", "MTCustom5",
    "MTCustom6", "MTCustom7", "MTSystemDefault", "MTCustom8", "MTCustom9", "MTCustom10", "MTCustom11",
    "MTCustom12", "MTCustom13", "MTCustom14", "MTCustom15", "MTCustom16", "MTCustom17", "MTCustom18",
    "MTCustom19", "MTCustom20", "MTPrecutTabs", "MTCovers", "MTTabs", "MTPaperBackedTransparency",
    "MTThin", "MTLightCardStock", "MTLightGlossy", "MTHeavyGlossy", "MTLightCardStockSide2",
    "MTLightGlossySide2", "MTHeavyGlossySide2", "MTCardStockSide2", "MTThinSide2"};

// Code 0 has no name, so it gives null just like a code past the end; EJService starts at 1 and
// Client is 9.
const char* const kSETypes[] = {nullptr,     "EJService",  "BJService", "Infrastructure", "Component",
                                 "Module",    "Translator", "Surrogate", "SysUtility",     "Client"};

// N is deduced from the table, so the bound follows its length: for the 76 events, 75 is the last
// valid code and 76 gives null. The code is unsigned, so a negative number converted to it becomes
// very large and gives null too.
template <unsigned N>
const char* Lookup(const char* const (&table)[N], unsigned int n) {
  return n < N ? table[n] : nullptr;
}

// Stops the build when an entry is lost or added, for example through a missing comma, which would
// join two names into one. It checks the length only; swapped names pass.
static_assert(sizeof kEventIds / sizeof *kEventIds == 76);
static_assert(sizeof kMediumColors / sizeof *kMediumColors == 35);
static_assert(sizeof kMediumTypes / sizeof *kMediumTypes == 50);

}  // namespace

// As with the three below, the result points to a constant text that must not be freed, and it has
// to be tested for null before a string is made from it.
const char* GetEventIdName(unsigned int eventId) { return Lookup(kEventIds, eventId); }
const char* GetMediumColorName(unsigned int color) { return Lookup(kMediumColors, color); }
const char* GetMediumTypeName(unsigned int type) { return Lookup(kMediumTypes, type); }
const char* GetSETypeName(unsigned int seType) { return Lookup(kSETypes, seType); }
