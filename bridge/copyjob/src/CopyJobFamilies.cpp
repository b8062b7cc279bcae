/*
 * Holds the XML default values that the machine families send for a copy job and its documents,
 * and picks the job class for a machine type number. Element texts are paired with ids into
 * blocks, blocks are listed per family, and SendJobDefaults or SendDocDefaults hands the family's
 * list to SendDefaultBlocks, with false for the job and true for the documents. Blocks on which
 * families agree are shared between the lists, so an edit to one can reach several families.
 * Solvik and Pradow also replace the parsing of covers, and both do it through
 * ParseSeparateCovers.
 */
#include "CopyJobFamilies.h"

namespace {

using Value = CCopyJob::DefaultValue;

// Member elements of the default values.
constexpr const char* kScanJobType = "\t\t     <scanJobType><SJTNormal>0</SJTNormal></scanJobType>\n";
// Like its neighbours, this text brings its own indentation and line end, so element texts can be
// joined without separators. A new one should keep that form.
constexpr const char* kAcceptStaplingError = "\t\t     <acceptStaplingError>false</acceptStaplingError>\n";
constexpr const char* kOffset = "\t\t     <offset><OffsetUnspecified>2</OffsetUnspecified></offset>\n";
constexpr const char* kProofSet = "\t\t     <proofSet>false</proofSet>\n";
constexpr const char* kDeliveryOrientation =
    "\t\t     <deliveryOrientation><FUunspecified>2</FUunspecified></deliveryOrientation>\n";
constexpr const char* kSignature =
    "\t\t     <signature><sigType><SignatureOff>0</SignatureOff></sigType><SignaturesUnion></SignaturesUnion></signature>\n";
constexpr const char* kInterruptJob = "\t\t     <interruptJob><IPNone>0</IPNone></interruptJob>\n";
constexpr const char* kCovers =
    "\t\t     <covers><coverEnum><CENone>0</CENone></coverEnum><CoverUnionUnion></CoverUnionUnion></covers>\n";
constexpr const char* kQuantity = "\t\t     <quantity>1</quantity>\n";
constexpr const char* kHolePunch = "\t\t     <holePunch><HolePunchOff>0</HolePunchOff></holePunch>\n";
constexpr const char* kCollation = "\t\t     <collation><collated>0</collated></collation>\n";
constexpr const char* kFolding = "\t\t     <folding><NoFold>0</NoFold></folding>\n";
constexpr const char* kStitching = "\t\t     <stitching><none>0</none></stitching>\n";
constexpr const char* kTransparencies =
    "\t\t     <transparencies><tEnum><TransparencyDisabled>1</TransparencyDisabled></tEnum>"
    "<TransparencyUnionUnion></TransparencyUnionUnion></transparencies>\n";
constexpr const char* kOutputBin = "\t\t     <outputBin><OBTopTray>1</OBTopTray></outputBin>\n";
constexpr const char* kAccount =
    "\t\t     <account><objectType><TAUserAccountObject>0</TAUserAccountObject></objectType>"
    "<accountNumber>0</accountNumber></account>\n";

constexpr const char* kMirrorImage = "\t\t     <mirrorImage><MirrorImageOff>0</MirrorImageOff></mirrorImage>\n";
constexpr const char* kNegativeImage = "\t\t     <negativeImage><NegativeImageOff>0</NegativeImageOff></negativeImage>\n";
constexpr const char* kSharpness = "\t\t     <sharpness>4</sharpness>\n";
// Contrast exists with two values under the same id, 36: the Quarn and Yarro documents take 4, the
// Talmo documents take 0. Pradow inherits Talmo's document defaults and so gets 0 as well.
constexpr const char* kContrast4 = "\t\t     <contrast>4</contrast>\n";
constexpr const char* kContrast0 = "\t\t     <contrast>0</contrast>\n";
constexpr const char* kMixedSized = "\t\t     <mixedSizedOriginalsOn>false</mixedSizedOriginalsOn>\n";
constexpr const char* kPaperSelection =
    "\t\t     <paperSelection><paperSelectionType><AutoPaperSelect>0</AutoPaperSelect></paperSelectionType>"
    "<PaperSelectionUnion></PaperSelectionUnion></paperSelection>\n";
constexpr const char* kBookMode =
    "\t\t     <bookModeValue><bookModesType><BMOff>0</BMOff></bookModesType><BookModeValueUnion></BookModeValueUnion>"
    "</bookModeValue>\n";
// The type and the union content go together: the isotropic type comes with a single rePercentage,
// here 100, which keeps the original's size.
constexpr const char* kReValue =
    "\t\t     <reValue><reType><REIsotropic>2</REIsotropic></reType><REValueUnion><rePercentage>100</rePercentage>"
    "</REValueUnion></reValue>\n";
constexpr const char* kImageShift =
    "\t\t     <imageShiftValue><imageShiftType><ISNone>0</ISNone></imageShiftType>"
    "<ImageShiftValueUnion></ImageShiftValueUnion></imageShiftValue>\n";
constexpr const char* kPrintToEdge = "\t\t     <scanPrintToEdge>false</scanPrintToEdge>\n";
constexpr const char* kEdgeErase =
    "\t\t     <edgeEraseVal><edgeEraseType><EdgeEraseOn>1</EdgeEraseOn></edgeEraseType><EdgeEraseValUnion>"
    "<edgeEraseForPage><side1><top>0</top><bottom>0</bottom><left>0</left><right>0</right></side1>"
    "<side2><top>0</top><bottom>0</bottom><left>0</left><right>0</right></side2></edgeEraseForPage>"
    "</EdgeEraseValUnion></edgeEraseVal>\n";
constexpr const char* kImposition =
    "\t\t     <impositionValue><impositionType><ImpositionOff>0</ImpositionOff></impositionType>"
    "<ImpositionValueUnion></ImpositionValueUnion></impositionValue>\n";
constexpr const char* kOriginalSize =
    "\t\t     <originalSizeValue><originalSizeType><OSAutomatic>0</OSAutomatic></originalSizeType>"
    "<OriginalSizeValueUnion></OriginalSizeValueUnion></originalSizeValue>\n";
// The 4 goes to the Quarn and Talmo documents, the 3 below only to Yarro's.
constexpr const char* kLighterDarker4 = "\t\t     <lighterDarker>4</lighterDarker>\n";
constexpr const char* kLighterDarker3 = "\t\t     <lighterDarker>3</lighterDarker>\n";
constexpr const char* kBackgroundLeadEdge =
    "\t\t     <backgroundSuppressionOn><bsLeadEdge>1</bsLeadEdge></backgroundSuppressionOn>\n";
constexpr const char* kBackgroundNone = "\t\t     <backgroundSuppressionOn><bsNone>0</bsNone></backgroundSuppressionOn>\n";
constexpr const char* kImageQuality =
    "\t\t     <imageQuality><imageQualityType><IQTnormal>4</IQTnormal></imageQualityType><ImageQualityUnion>"
    "<textScreen><errorDiffuse>0</errorDiffuse></textScreen></ImageQualityUnion></imageQuality>\n";
constexpr const char* kRotateSideTwo = "\t\t     <rotateSideTwo>false</rotateSideTwo>\n";
constexpr const char* kPlex = "\t\t     <plex><OneToOne>0</OneToOne></plex>\n";
constexpr const char* kOutputColor = "\t\t     <outputColor><CMautooutputcolor>3</CMautooutputcolor></outputColor>\n";
// One colour's three values, all 4. It has to be a macro because adjacent string literals are
// joined at compile time, which a constexpr pointer could not do; the four uses below thus give
// one literal with twelve values.
#define CB "<cblHighlight>4</cblHighlight><cblMidtone>4</cblMidtone><cblShadow>4</cblShadow>"
constexpr const char* kColorBalance = "\t\t     <colorBalance><fcbCyan>" CB "</fcbCyan><fcbMagenta>" CB
                                      "</fcbMagenta><fcbYellow>" CB "</fcbYellow><fcbBlack>" CB
                                      "</fcbBlack></colorBalance>\n";
#undef CB
constexpr const char* kColorShift = "\t\t     <colorShift><CSzeroDegrees>3</CSzeroDegrees></colorShift>\n";
constexpr const char* kSaturation = "\t\t     <saturation>3</saturation>\n";
constexpr const char* kAutoContrast = "\t\t     <autoContrast>false</autoContrast>\n";
constexpr const char* kOriginalType =
    "\t\t     <originalType><theOriginalType><OTphotoAndTextOriginalType>1</OTphotoAndTextOriginalType>"
    "</theOriginalType><theOriginalSubType><OSThalftone>1</OSThalftone></theOriginalSubType></originalType>\n";

// Job blocks.
const Value kJobQuarn1[] = {{89, kScanJobType}, {641, kAcceptStaplingError}, {80, kOffset}, {411, kProofSet},
                            {37, kDeliveryOrientation}};
// The same five values as kJobQuarn1, but with 37 ahead of 411. A value added for all families has
// to go into both arrays.
const Value kJobTalmo1[] = {{89, kScanJobType}, {641, kAcceptStaplingError}, {80, kOffset},
                            {37, kDeliveryOrientation}, {411, kProofSet}};
const Value kJob2[] = {{23, kSignature}, {98, kInterruptJob}, {108, kCovers}, {50, kQuantity}, {653, kHolePunch},
                       {35, kCollation}};
// kJob2 with folding (652) put in after 98, which makes seven values instead of six. A change to
// kJob2 does not reach this copy.
const Value kJobPradow2[] = {{23, kSignature}, {98, kInterruptJob}, {652, kFolding}, {108, kCovers},
                             {50, kQuantity},  {653, kHolePunch},   {35, kCollation}};
const Value kJob3[] = {{16, kStitching}, {109, kTransparencies}};
// Only Yarro's list uses this block. Its folding value does not double another one, because Yarro
// takes kJob2, which has none, and not kJobPradow2.
const Value kJobYarro4[] = {{638, kOutputBin}, {111, kAccount}, {652, kFolding}};

// Document blocks.
const Value kDocQuarn1[] = {{632, kMirrorImage}, {633, kNegativeImage}, {47, kSharpness},
                            {36, kContrast4},    {41, kMixedSized},     {280, kPaperSelection}};
// Differs from kDocQuarn1 only in the contrast, 0 instead of 4.
const Value kDocTalmo1[] = {{632, kMirrorImage}, {633, kNegativeImage}, {47, kSharpness},
                            {36, kContrast0},    {41, kMixedSized},     {280, kPaperSelection}};
const Value kDoc2[] = {{39, kBookMode},      {34, kReValue},   {44, kImageShift},
                       {76, kPrintToEdge},   {90, kEdgeErase}, {40, kImposition}};
const Value kDocQuarn3[] = {{67, kOriginalSize}, {79, kLighterDarker4}, {42, kBackgroundLeadEdge},
                            {38, kImageQuality}, {235, kRotateSideTwo}, {49, kPlex}};
// Differs from kDocQuarn3 only in lighterDarker, 3 instead of 4.
const Value kDocYarro3[] = {{67, kOriginalSize}, {79, kLighterDarker3}, {42, kBackgroundLeadEdge},
                            {38, kImageQuality}, {235, kRotateSideTwo}, {49, kPlex}};
// Besides using bsNone for the background, this block has no image quality (38), so it holds five
// values where the Quarn and Yarro blocks hold six.
const Value kDocTalmo3[] = {{67, kOriginalSize}, {79, kLighterDarker4}, {42, kBackgroundNone},
                            {235, kRotateSideTwo}, {49, kPlex}};
// The colour values and the original type, which only Talmo's document list contains; the families
// derived from Talmo get them by inheritance.
const Value kDocTalmo4[] = {{842, kOutputColor}, {838, kColorBalance}, {839, kColorShift},
                            {843, kSaturation},  {840, kAutoContrast}, {841, kOriginalType}};

// Pairs a block with its number of values, taken from the array's size: kJobQuarn1 gives 5, kJob2
// gives 6. The argument must be the array itself, since for a pointer the division would yield a
// wrong count without an error.
#define BLOCK(a) CCopyJob::DefaultBlock{a, static_cast<int>(sizeof a / sizeof *a)}
const CCopyJob::DefaultBlock kQuarnJob[] = {BLOCK(kJobQuarn1), BLOCK(kJob2), BLOCK(kJob3)};
const CCopyJob::DefaultBlock kYarroJob[] = {BLOCK(kJobQuarn1), BLOCK(kJob2), BLOCK(kJob3), BLOCK(kJobYarro4)};
const CCopyJob::DefaultBlock kTalmoJob[] = {BLOCK(kJobTalmo1), BLOCK(kJob2), BLOCK(kJob3)};
// Talmo's job list with the middle block exchanged for the one that includes folding. There is no
// document list for Pradow, because it inherits SendDocDefaults from Talmo.
const CCopyJob::DefaultBlock kPradowJob[] = {BLOCK(kJobTalmo1), BLOCK(kJobPradow2), BLOCK(kJob3)};
const CCopyJob::DefaultBlock kQuarnDoc[] = {BLOCK(kDocQuarn1), BLOCK(kDoc2), BLOCK(kDocQuarn3)};
const CCopyJob::DefaultBlock kYarroDoc[] = {BLOCK(kDocQuarn1), BLOCK(kDoc2), BLOCK(kDocYarro3)};
// Four blocks against the three of Quarn and Yarro; Count picks up the difference, so no number
// has to be kept in step.
const CCopyJob::DefaultBlock kTalmoDoc[] = {BLOCK(kDocTalmo1), BLOCK(kDoc2), BLOCK(kDocTalmo3), BLOCK(kDocTalmo4)};
#undef BLOCK

// Takes the array by reference so that N is deduced from its type: 3 for kQuarnJob, 4 for
// kYarroJob. A pointer would not compile here, unlike in BLOCK.
template <std::size_t N>
constexpr int Count(const CCopyJob::DefaultBlock (&)[N]) {
  return static_cast<int>(N);
}

}  // namespace

void CCopyJobQuarn::SendJobDefaults() { SendDefaultBlocks(false, "quarn", kQuarnJob, Count(kQuarnJob)); }
void CCopyJobQuarn::SendDocDefaults() { SendDefaultBlocks(true, "quarn", kQuarnDoc, Count(kQuarnDoc)); }
// Only the inner choice element is returned, without the stitching element around it. Quarn and
// Solvik, which inherits this, use 11 and 15 with position names of their own; the other families
// use 4 and 3.
Bstr CCopyJobQuarn::GetSingleStitch() { return Bstr("<singleStitchTopLeft>11</singleStitchTopLeft>\n"); }
Bstr CCopyJobQuarn::GetDualStitch() { return Bstr("<dualStitchLeft>15</dualStitchLeft>\n"); }
// The only difference from Quarn; defaults and stitch values are inherited, so changes to Quarn's
// tables apply here too.
Bstr CCopyJobSolvik::ParseCovers(const Bstr& request, const Bstr& type) {
  return ParseSeparateCovers(*this, request, type);
}

void CCopyJobYarro::SendJobDefaults() { SendDefaultBlocks(false, "yarro", kYarroJob, Count(kYarroJob)); }
void CCopyJobYarro::SendDocDefaults() { SendDefaultBlocks(true, "yarro", kYarroDoc, Count(kYarroDoc)); }
Bstr CCopyJobYarro::GetSingleStitch() { return Bstr("<singleStitchPortrait>4</singleStitchPortrait>\n"); }
Bstr CCopyJobYarro::GetDualStitch() { return Bstr("<dualStitch>3</dualStitch>\n"); }

void CCopyJobTalmo::SendJobDefaults() { SendDefaultBlocks(false, "talmo", kTalmoJob, Count(kTalmoJob)); }
void CCopyJobTalmo::SendDocDefaults() { SendDefaultBlocks(true, "talmo", kTalmoDoc, Count(kTalmoDoc)); }
Bstr CCopyJobTalmo::GetSingleStitch() { return Bstr("<singleStitchPortrait>4</singleStitchPortrait>\n"); }
Bstr CCopyJobTalmo::GetDualStitch() { return Bstr("<dualStitch>3</dualStitch>\n"); }

// Uses the label "talmo", the same one that the inherited SendDocDefaults passes, so job and
// document defaults go out under one label.
void CCopyJobPradow::SendJobDefaults() { SendDefaultBlocks(false, "talmo", kPradowJob, Count(kPradowJob)); }
Bstr CCopyJobPradow::ParseCovers(const Bstr& request, const Bstr& type) {
  return ParseSeparateCovers(*this, request, type);
}

// Reads four attributes of the request's covers element and lets the job build the result. It is a
// free function because Solvik and Pradow have no common base below CCopyJob; the job is passed in
// so that BuildSeparateCovers runs on the calling object.
Bstr ParseSeparateCovers(CCopyJob& job, const Bstr& request, const Bstr& type) {
  constexpr const char* kPath = "//copy-job//output-format//covers";
  // The argument order is image then location, front before back. All four are plain texts, so a
  // swapped pair would compile and exchange the covers' settings. The type is passed on unread.
  return job.BuildSeparateCovers(type, CCopyJob::getAttribute("front-image", kPath, request),
                                 CCopyJob::getAttribute("front-location", kPath, request),
                                 CCopyJob::getAttribute("back-image", kPath, request),
                                 CCopyJob::getAttribute("back-location", kPath, request));
}

// Creates a new object on each call and hands it to the caller, who owns it. A number outside 0 to
// 8, negative ones included, gives null, so the result has to be checked before use. For example,
// 6 gives Solvik: Quarn's defaults with separate covers.
CCopyJob* NewCopyJobForMachineType(int machineType) {
  switch (machineType) {
    case 2: return new CCopyJobTalmo;
    case 3: return new CCopyJobYarro;
    case 4: return new CCopyJobPradow;
    // Ostel, Hembry and Civra add nothing to Pradow, so 4, 5, 7 and 8 behave alike as far as these
    // classes go; only the type of the object differs.
    case 5: return new CCopyJobOstel;
    case 6: return new CCopyJobSolvik;
    case 7: return new CCopyJobHembry;
    case 8: return new CCopyJobCivra;
    // 0 and 1 share the Quarn class.
    case 0:
    case 1: return new CCopyJobQuarn;
    default: return nullptr;
  }
}
