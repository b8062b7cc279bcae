// The job and document attributes of a copy job, one device request each.
#include <cstdio>

#include "BridgeLog.h"
#include "CopyJob.h"
#include "CopyJobText.h"
#include "xmlutil/XmlScanner.h"

namespace {

// Turns the choices in a copy-job request into XML members and sends each under a numbered
// attribute. SendJobAttributes and SendDocAttributes read their choices by XPath, skip what the
// request leaves out and send the rest in a fixed order, ending at the first step that fails and
// handing its answer back through out. The setters map words to enum lines, look tray numbers up
// with getTray and pass the member to SendJobAttribute or SendDocAttribute. A null from a setter
// means the value was turned down here; other texts are the copier's answer or a "Success" made
// here to let the list go on.
constexpr const char* kBasicCopy = "//copy-job//basic-copy";
constexpr const char* kOutput = "//copy-job//basic-copy//output";
constexpr const char* kPlex = "//copy-job//basic-copy//plex";
constexpr const char* kRe = "//copy-job//basic-copy//re";
constexpr const char* kImageAdjust = "//copy-job//image-adjust";
// The x and y of a manual size and the binding are read from elements below image-adjust, while
// original-size is read from image-adjust itself.
constexpr const char* kSizeXy = "//copy-job//image-adjust//original-size-xy";
constexpr const char* kSizeBound = "//copy-job//image-adjust//original-size-bound";
constexpr const char* kCovers = "//copy-job//output-format//covers";
constexpr const char* kTransparencies = "//copy-job//output-format//transparencies";


// Trims before comparing, and null matches no word. The separate covers form compares with
// IsExactly instead, so "front " with a trailing blank is the front cover in the single form and
// an unknown type in the separate one.
bool Is(const Bstr& value, const char* text) { return value && Trim(*value) == text; }
bool IsExactly(const Bstr& value, const char* text) { return value && *value == text; }
// Request text set between tags has to pass through here, or a "<" or "&" in it would break the
// member's XML. Null becomes empty text, so the element is still sent, with nothing in it.
std::string Esc(const Bstr& value) { return value ? XmlEscape(*value) : std::string(); }

void Trace(const char* info, const Bstr& text) { LogText(LOG_TYPE_TRACE, info, Str(text)); }

// A refusal of the copier: its answer holds an error element.
bool Refused(const Bstr& answer) {
  // Looks for the bare tag in either spelling anywhere in the answer. Null is no refusal here;
  // StepFails tests for it separately.
  return answer && (answer->find("<Error>") != std::string::npos || answer->find("<error>") != std::string::npos);
}

// One step of an attribute list: a null answer, or a refusal of what the user chose, ends it.
bool StepFails(const Bstr& answer, Bstr* out) {
  // True means stop. The failing answer goes to out even when it is null, which lets the caller
  // tell a value turned down here from a copier's refusal. When the step succeeds, out is left
  // untouched.
  if (answer && !Refused(answer)) return false;
  if (out) *out = answer;
  return true;
}

// A request sent with a tray left out (a tray number the machine does not have, "999" for the
// automatic paper source) may be refused for it; the job goes on without that setting.
Bstr GoesOnWithoutTray(bool trayMissing, Bstr answer, const char* what) {
  // Three things must hold before a refusal is forgiven: a tray was missing, the answer holds an
  // error, and that error is not one that leaves the outcome unknown, such as 9005. Refused is
  // false for null, so the answer has a text by the time it is logged. Example: transparency tray
  // "999" finds no tray, the copier refuses, "Success" is returned, and StepFails lets the next
  // attribute go out.
  if (!trayMissing || !Refused(answer) || CCopyJob::NoAnswer(answer)) return answer;
  LogText(LOG_TYPE_ERROR, std::string(what) + ": refused without its tray; the job goes on without it", *answer);
  return Bstr("Success");
}

// The tray id goes in as it stands, neither escaped nor followed by a line break, so it must
// already have the form the tray element takes.
std::string TraySelection(const std::string& trayId) {
  return "<mSelection>\n\t<paperSelectionType>\n\t    <SpecifiedTray>2</SpecifiedTray>\n\t</paperSelectionType>\n"
         "\t<PaperSelectionUnion>\n\t    <tray>\n" +
         trayId + "\t    </tray>\n\t</PaperSelectionUnion>\n</mSelection>";
}

// One row for each image word a covers form accepts, with the settings that CoverDescription
// writes out for it.
struct CoverImage {
  const char* image;
  bool duplex;      // single form only
  bool rotate;
  bool imaged;
  // A whole line including its line break, because the closing tag is put right after it. It has
  // to agree with imaged: kBlank goes with false, the other three with true.
  const char* side;  // sideImaged line
  const char* log;
};

constexpr const char* kBlank = "\t<ISEBlank>0</ISEBlank>\n";
constexpr const char* kSide1 = "\t<ISESide1only>1</ISESide1only>\n";
constexpr const char* kSide2 = "\t<ISESide2only>2</ISESide2only>\n";
constexpr const char* kBoth = "\t<ISESide1andSide2>3</ISESide1andSide2>\n";

// Single form: the sideImaged the structure needs follows from the image.
const CoverImage kSingleImages[] = {
    {"none", false, false, false, kBlank, "covers: blank"},
    {"1-side", false, false, true, kSide1, "covers: 1-sided"},
    {"2-sides", true, false, true, kBoth, "covers: 2-sides"},
    {"2-sides-rotate", true, true, true, kBoth, "covers: 2-sides-rotate"},
};

// Here each cover names its own image, so side 2 can be chosen alone. No row sets duplex:
// "2-sides" goes out as OSimplex like "side-1", and only sideImaged tells them apart, 3 against 1.
const CoverImage kSeparateImages[] = {
    {"none", false, false, false, kBlank, "covers: blank"},
    {"side-1", false, false, true, kSide1, "covers: side-1"},
    {"side-2", false, false, true, kSide2, "covers: side-2"},
    {"side-2-rotate", false, true, true, kSide2, "covers: side-2-rotate"},
    {"2-sides", false, false, true, kBoth, "covers: 2-sides"},
    {"2-sides-rotate", false, true, true, kBoth, "covers: 2-sides-rotate"},
};

// Example from the single form: "2-sides-rotate" gives ODuplex 1, rotateSideTwo true, imaged true
// and ISESide1andSide2 3; "none" gives OSimplex 0, false, false and ISEBlank 0.
std::string CoverDescription(const CoverImage& c) {
  return std::string("<oPlex>\n") + (c.duplex ? "\t<ODuplex>1</ODuplex>\n" : "\t<OSimplex>0</OSimplex>\n") +
         "</oPlex>\n" + (c.rotate ? "<rotateSideTwo>true</rotateSideTwo>\n" : "<rotateSideTwo>false</rotateSideTwo>\n") +
         (c.imaged ? "<imaged>true</imaged>\n" : "<imaged>false</imaged>\n") + "<sideImaged>\n" + c.side +
         "</sideImaged>\n";
}

// The enum line and the element inside cover must name the same choice, for instance CEFront with
// frontCover. Nothing here checks it, so callers have to pass them as a pair.
std::string CoversMember(const char* enumLine, const std::string& cover) {
  return "\t\t      <covers>\n<coverEnum>\n" + std::string(enumLine) + "</coverEnum>\n<CoverUnionUnion>\n" + cover +
         "</CoverUnionUnion>\n\t\t      </covers>\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Job attributes

bool CCopyJob::SendJobAttributes(const Bstr& request, Bstr* out) {
  // Everything is read before the first request goes out. The attributes sent before a failing one
  // are not taken back here; the false return leaves that to the caller.
  const Bstr quantity = getAttribute("quantity", kBasicCopy, request);
  const Bstr collated = getAttribute("collated", kOutput, request);
  const Bstr staple = getAttribute("staple-location", kOutput, request);
  const Bstr covers = getAttribute("type", kCovers, request);
  const Bstr trans = getAttribute("trans-location", kTransparencies, request);
  const Bstr div = getAttribute("div-location", kTransparencies, request);
  const Bstr dividers = getAttribute("dividers", kTransparencies, request);
  if (collated && StepFails(SendCollation(collated), out)) return false;
  if (staple && StepFails(SendStitching(staple), out)) return false;
  if (quantity && StepFails(SendQuantity(quantity), out)) return false;
  // ParseCovers is virtual, so a family can read separate front and back settings at this point
  // while the order of the list stays the same.
  if (covers && StepFails(ParseCovers(request, covers), out)) return false;
  // All three attributes are needed, even div-location when dividers is "none". If one is absent,
  // nothing is sent for transparencies and the list still succeeds.
  if (trans && div && dividers && StepFails(SendTransparencies(trans, div, dividers), out)) return false;
  return true;
}

Bstr CCopyJob::SendCollation(const Bstr& collated) {
  // Only "true" collates, and its enum value is 0. Any other text, "TRUE" included, is sent as
  // uncollated, 1.
  return SendJobAttribute(35, std::string("\t\t      <collation>\n") +
                                  (Is(collated, "true") ? "\t\t\t  <collated>0</collated>\n"
                                                        : "\t\t\t  <uncollated>1</uncollated>\n") +
                                  "\t\t      </collation>\n");
}

// The location only picks between one stitch and two; the family supplies the XML. All four
// corners therefore send the same member, and so do left and right. Any other word returns null
// with nothing sent, which ends the job's list before the quantity is reached.
Bstr CCopyJob::SendStitching(const Bstr& location) {
  Bstr value;
  if (Is(location, "top-left") || Is(location, "top-right") || Is(location, "bottom-left") ||
      Is(location, "bottom-right")) {
    value = GetSingleStitch();
  } else if (Is(location, "left") || Is(location, "right")) {
    value = GetDualStitch();
  } else {
    return Bstr();
  }
  return SendJobAttribute(16, "\t\t      <stitching>\n" + Str(value) + "\t\t      </stitching>\n");
}

Bstr CCopyJob::SendQuantity(const Bstr& quantity) {
  // The text is not parsed or range-checked here; whether the number is acceptable shows in the
  // copier's answer.
  return SendJobAttribute(50, "\t\t      <quantity>" + Esc(quantity) + "</quantity>\n");
}

Bstr CCopyJob::ParseCovers(const Bstr& request, const Bstr& type) {
  // One image and one location serve whichever covers the type names. A missing image matches no
  // table row and ends in null.
  return BuildBothCovers(type, getAttribute("image", kCovers, request), getAttribute("location", kCovers, request));
}

Bstr CCopyJob::BuildBothCovers(const Bstr& type, const Bstr& image, const Bstr& location) {
  Trace("covers: coversType", type);
  Trace("covers: coversImage", image);
  Trace("covers: coversLocation", location);
  // In this form an unknown tray ends the command before anything is sent. BuildSeparateCovers
  // instead sends without the tray and may forgive the refusal.
  const Bstr tray = getTray(location);
  if (!tray) {
    PostLogMessage(LOG_TYPE_ERROR, "covers: can't get tray");
    return Bstr();
  }
  const CoverImage* chosen = nullptr;
  // The loop runs on after a match; the words in the table differ, so at most one row can be
  // chosen.
  for (const CoverImage& c : kSingleImages) {
    if (Is(image, c.image)) chosen = &c;
  }
  if (!chosen) {
    PostLogMessage(LOG_TYPE_ERROR, "covers: image messed");
    return Bstr();
  }
  const std::string description = TraySelection(*tray) + CoverDescription(*chosen);
  LogText(LOG_TYPE_TRACE, chosen->log, description);
  // Each row keeps an enum value together with the element that must wrap the description. "both"
  // sends CEBoth 3 with a single description for front and back, whereas the separate form sends 4
  // with two descriptions.
  struct {
    const char* type;
    const char* enumLine;
    const char* open;
    const char* close;
    const char* log;
  } const kTypes[] = {
      {"front", "    <CEFront>1</CEFront>\n", "    <frontCover>\n", "    </frontCover>\n", "covers: front"},
      {"back", "    <CEBack>2</CEBack>\n", "    <backCover>\n", "    </backCover>\n", "covers: back"},
      {"both", "    <CEBoth>3</CEBoth>\n", "    <bothCovers>\n", "    </bothCovers>\n", "covers: both"},
  };
  for (const auto& t : kTypes) {
    if (!Is(type, t.type)) continue;
    PostLogMessage(LOG_TYPE_TRACE, t.log);
    const std::string member = CoversMember(t.enumLine, t.open + description + t.close);
    LogText(LOG_TYPE_TRACE, "covers: submitting", member);
    // The answer is returned as it came, a refusal included, since the tray was found and cannot
    // be the excuse.
    Bstr answer = SendJobAttribute(108, member);
    Trace("covers: returned", answer);
    return answer;
  }
  PostLogMessage(LOG_TYPE_ERROR, "covers: type messed");
  return Bstr();
}

// Null when the machine has no such tray. The caller then leaves out the whole mSelection block
// rather than sending it with an empty tray.
Bstr CCopyJob::BuildCoverTray(const Bstr& location) {
  const Bstr tray = getTray(location);
  if (!tray) {
    PostLogMessage(LOG_TYPE_ERROR, "covers: can't get tray");
    return Bstr();
  }
  return TraySelection(*tray);
}

Bstr CCopyJob::BuildCoverImage(const Bstr& image) {
  for (const CoverImage& c : kSeparateImages) {
    if (!IsExactly(image, c.image)) continue;
    const std::string description = CoverDescription(c);
    LogText(LOG_TYPE_TRACE, c.log, description);
    return description;
  }
  PostLogMessage(LOG_TYPE_ERROR, "covers: image messed");
  return Bstr();
}

Bstr CCopyJob::BuildSeparateCovers(const Bstr& type, const Bstr& frontImage, const Bstr& frontLocation,
                                   const Bstr& backImage, const Bstr& backLocation) {
  Trace("covers: coversType", type);
  Trace("covers: coversFrontImage", frontImage);
  Trace("covers: coversFrontLocation", frontLocation);
  Trace("covers: coversBackImage", backImage);
  Trace("covers: coversBackLocation", backLocation);
  bool trayMissing = false;
  // Called only for the covers the type names, so with "front" a back tray the machine lacks is
  // neither looked up nor counted. Once trayMissing is set it stays set, so either cover of "both"
  // can raise it.
  auto cover = [this, &trayMissing](const Bstr& location, const Bstr& image) {
    const Bstr tray = BuildCoverTray(location);
    trayMissing = trayMissing || !tray;
    return Str(tray) + Str(BuildCoverImage(image));
  };
  std::string member;
  if (IsExactly(type, "front")) {
    PostLogMessage(LOG_TYPE_TRACE, "covers: front");
    member = CoversMember("    <CEFront>1</CEFront>\n",
                          "    <frontCover>\n" + cover(frontLocation, frontImage) + "    </frontCover>\n");
  } else if (IsExactly(type, "back")) {
    PostLogMessage(LOG_TYPE_TRACE, "covers: back");
    member = CoversMember("    <CEBack>2</CEBack>\n",
                          "    <backCover>\n" + cover(backLocation, backImage) + "    </backCover>\n");
  } else if (IsExactly(type, "both")) {
    PostLogMessage(LOG_TYPE_TRACE, "covers: both");
    member = CoversMember("    <CEBothButSeparate>4</CEBothButSeparate>\n",
                          "    <bothButSeparateCovers>\n        <frontCover>\n" + cover(frontLocation, frontImage) +
                              "        </frontCover>\n        <backCover>\n" + cover(backLocation, backImage) +
                              "        </backCover>\n    </bothButSeparateCovers>\n");
  } else {
    PostLogMessage(LOG_TYPE_ERROR, "covers: type messed");
    return Bstr();
  }
  LogText(LOG_TYPE_TRACE, "covers: submitting", member);
  Bstr answer = SendJobAttribute(108, member);
  Trace("covers: returned", answer);
  // The request stands or falls as a whole: with "both", if only the front tray is missing and the
  // copier refuses, the job goes on without the back cover setting too.
  return GoesOnWithoutTray(trayMissing, answer, "covers");
}

Bstr CCopyJob::SendTransparencies(const Bstr& transLocation, const Bstr& divLocation, const Bstr& dividers) {
  Trace("transparencies: transparencyTray", transLocation);
  Trace("transparencies: dividerTray", divLocation);
  Trace("transparencies: dividerImage", dividers);
  const Bstr transTray = getTray(transLocation);
  // A missing tray does not stop the request; the tray element is sent empty and the flag decides
  // later how a refusal is treated.
  bool trayMissing = !transTray;
  std::string dividerPart;
  // The divider tray is not looked up in this case, so a div-location the machine lacks cannot
  // turn a refusal into "Success". Mind the numbering: enabled is 0 and disabled is 1.
  if (Is(dividers, "none")) {
    PostLogMessage(LOG_TYPE_TRACE, "transparencies: no dividers");
    dividerPart = "<dEnum>\n<DividersDisabled>1</DividersDisabled>\n</dEnum>\n";
  } else {
    const bool blank = Is(dividers, "blank");
    PostLogMessage(LOG_TYPE_TRACE, blank ? "transparencies: non-imaged dividers" : "transparencies: imaged dividers");
    if (blank || Is(dividers, "imaged")) {
      // Blank and imaged dividers both need a tray and send the same structure; only the
      // dividerImaged flag differs.
      const Bstr divTray = getTray(divLocation);
      trayMissing = trayMissing || !divTray;
      dividerPart =
          "<dEnum>\n    <DividersEnabled>0</DividersEnabled>\n</dEnum>\n"
          "<DividersUnionUnion>\n    <dStruct>\n\t  <dMedia>\n\t      <paperSelectionType>\n"
          "\t\t  <SpecifiedTray>2</SpecifiedTray>\n\t      </paperSelectionType>\n\t      <PaperSelectionUnion>\n"
          "\t\t  <tray>\n" +
          Str(divTray) + "\t\t  </tray>\n\t      </PaperSelectionUnion>\n\t  </dMedia>\n" +
          (blank ? "\t  <dividerImaged>false</dividerImaged>\n" : "    <dividerImaged>true</dividerImaged>\n") +
          "    </dStruct>\n</DividersUnionUnion>\n";
    }
  }
  const std::string member =
      "\t\t      <transparencies>\n\t\t\t  <tEnum>\n\t\t\t      <TransparencyEnabled>0</TransparencyEnabled>\n"
      "\t\t\t  </tEnum>\n\t\t\t  <TransparencyUnionUnion>\n\t\t\t      <tStruct>\n\t\t\t\t  <tMedia>\n"
      "\t\t\t\t      <paperSelectionType>\n\t\t\t\t\t  <SpecifiedTray>2</SpecifiedTray>\n"
      "\t\t\t\t      </paperSelectionType>\n\t\t\t\t      <PaperSelectionUnion>\n\t\t\t\t\t  <tray>\n" +
      Str(transTray) +
      "\t\t\t\t\t  </tray>\n\t\t\t\t      </PaperSelectionUnion>\n\t\t\t\t  </tMedia>\n\t\t\t\t  <dUnion>\n" +
      dividerPart +
      "\t\t\t\t  </dUnion>\n\t\t\t      </tStruct>\n\t\t\t  </TransparencyUnionUnion>\n\t\t      </transparencies>\n";
  LogText(LOG_TYPE_TRACE, "transparencies: submitting", member);
  Bstr answer = SendJobAttribute(109, member);
  Trace("transparencies: returned", answer);
  return GoesOnWithoutTray(trayMissing, answer, "transparencies");
}

// ---------------------------------------------------------------------------------------------
// Document attributes

bool CCopyJob::SendDocAttributes(const Bstr& request, Bstr* out) {
  // These are also all read first. The values x, y and binding have no step of their own: they
  // matter only when original-size is present, and are passed on even if null.
  const Bstr from = getAttribute("from", kPlex, request);
  const Bstr to = getAttribute("to", kPlex, request);
  const Bstr stockTray = getAttribute("stock-tray", kBasicCopy, request);
  const Bstr rotate = getAttribute("rotate-side-two", kPlex, request);
  const Bstr percent = getAttribute("percent", kRe, request);
  const Bstr autoRe = getAttribute("auto", kRe, request);
  LogText(LOG_TYPE_TRACE, "checking image adjust: originalMsg", Str(request));
  LogText(LOG_TYPE_TRACE, "checking image adjust: bstrImageAdjust", kImageAdjust);
  const Bstr size = getAttribute("original-size", kImageAdjust, request);
  Trace("checking image adjust: bstrImageAdjsutAttr", size);
  const Bstr x = getAttribute("x", kSizeXy, request);
  const Bstr y = getAttribute("y", kSizeXy, request);
  const Bstr binding = getAttribute("binding", kSizeBound, request);
  if (stockTray && StepFails(SendPaperSelection(stockTray), out)) return false;
  // A plex needs both ends; with only from or only to, no plex is sent.
  if (from && to && StepFails(SendPlex(from, to), out)) return false;
  if (rotate && StepFails(SendRotateSideTwo(rotate), out)) return false;
  // The auto attribute decides whether this step runs, so a percent without it sends nothing. With
  // auto "false" and percent "75", a fixed scale of 75 is sent.
  if (autoRe && StepFails(SendReduceEnlarge(percent, autoRe), out)) return false;
  if (size && StepFails(imageAdjust(size, x, y, binding), out)) return false;
  return true;
}

Bstr CCopyJob::SendPaperSelection(const Bstr& stockTray) {
  // Automatic selection is caught before the tray lookup, because it is a selection type of its
  // own with an empty union and no tray id.
  if (Is(stockTray, "auto")) {
    return SendDocAttribute(280,
                            "\t\t      <paperSelection>\n\t\t\t  <paperSelectionType>\n"
                            "\t\t\t      <AutoPaperSelect>0</AutoPaperSelect>\n\t\t\t  </paperSelectionType>\n"
                            "\t\t\t  <PaperSelectionUnion></PaperSelectionUnion>\n\t\t      </paperSelection>\n");
  }
  // For a tray number the machine lacks, the tray element goes out empty. The answer does not pass
  // through GoesOnWithoutTray, so a refusal ends the document's list.
  return SendDocAttribute(280, "\t\t      <paperSelection>\n\t\t\t  <paperSelectionType>\n"
                               "\t\t\t      <SpecifiedTray>2</SpecifiedTray>\n\t\t\t  </paperSelectionType>\n"
                               "\t\t\t  <PaperSelectionUnion>\n\t\t\t      <tray>\n" +
                                   Str(getTray(stockTray)) +
                                   "\t\t\t      </tray>\n\t\t\t  </PaperSelectionUnion>\n\t\t      </paperSelection>\n");
}

Bstr CCopyJob::SendPlex(const Bstr& from, const Bstr& to) {
  static const char* const kLines[2][2] = {
      {"\t\t\t  <OneToOne>0</OneToOne>\n", "\t\t\t  <OneToTwo>1</OneToTwo>\n"},
      {"\t\t\t  <TwoToOne>2</TwoToOne>\n", "\t\t\t  <TwoToTwo>3</TwoToTwo>\n"}};
  // Index 0 means one side; any number other than 1 counts as two. The enum value sent equals 2 *
  // f + t: from "1" to "2" gives f 0 and t 1, hence OneToTwo 1, and from "2" to "1" gives TwoToOne
  // 2. Keep the table in that order.
  const int f = BstrToInt(from) == 1 ? 0 : 1;
  const int t = BstrToInt(to) == 1 ? 0 : 1;
  return SendDocAttribute(49, std::string("\t\t      <plex>\n") + kLines[f][t] + "\t\t      </plex>\n");
}

Bstr CCopyJob::SendRotateSideTwo(const Bstr& rotate) {
  // The request's own text is passed on, not reduced to true or false as SendCollation does.
  return SendDocAttribute(235, "\t\t      <rotateSideTwo>" + Esc(rotate) + "</rotateSideTwo>");
}

Bstr CCopyJob::SendReduceEnlarge(const Bstr& percent, const Bstr& autoRe) {
  // The percent is ignored here and may be null. On the other branch a null percent would leave
  // rePercentage empty.
  if (Is(autoRe, "true")) {
    return SendDocAttribute(34, "\t\t      <reValue>\n\t\t\t  <reType>\n\t\t\t      <REAutoIsotropic>0</REAutoIsotropic>\n"
                                "\t\t\t  </reType>\n\t\t\t  <REValueUnion></REValueUnion>\n\t\t      </reValue>\n");
  }
  return SendDocAttribute(34, "\t\t      <reValue>\n\t\t\t  <reType>\n\t\t\t      <REIsotropic>2</REIsotropic>\n"
                              "\t\t\t  </reType>\n\t\t\t  <REValueUnion>\n\t\t\t      <rePercentage>" +
                                  Esc(percent) + "</rePercentage>\n\t\t\t  </REValueUnion>\n\t\t      </reValue>\n");
}

Bstr CCopyJob::imageAdjust(const Bstr& originalSize, const Bstr& x, const Bstr& y, const Bstr& binding) {
  Trace("imageAdjust: bstrImageAdjustAttr", originalSize);
  Trace("imageAdjust: bstrOriginalManualPlatenX", x);
  Trace("imageAdjust: bstrOriginalManualPlatenY", y);
  Trace("imageAdjust: bstrOriginalBoundBinding", binding);
  // Nothing is sent for these two, yet the answer must not be null, since StepFails would take
  // null as a failure and end the list.
  if (Is(originalSize, "auto-dadf") || Is(originalSize, "auto-platen")) return Bstr("Success");
  if (Is(originalSize, "manual-platen")) {
    // The axes cross over: y becomes the length and x the width. With x "297" and y "210", length
    // is 210 and width 297. The numbers are passed on without conversion, and a missing one leaves
    // its element empty.
    const std::string member =
        "\t\t      <originalSizeValue>\n\t\t\t  <originalSizeType>\n\t\t\t      <OSManual>1</OSManual>\n"
        "\t\t\t  </originalSizeType>\n\t\t\t  <OriginalSizeValueUnion>\n\t\t\t      <manualOriginalSize>\n"
        "\t\t\t\t  <length>" +
        Esc(y) + "\t\t\t\t  </length>\t\t\t\t  <width>" + Esc(x) +
        "\t\t\t\t  </width>\t\t\t      </manualOriginalSize>\n\t\t\t  </OriginalSizeValueUnion>\n"
        "\t\t      </originalSizeValue>\n";
    LogText(LOG_TYPE_TRACE, "manual platen: submitting", member);
    Bstr answer = SendDocAttribute(67, member);
    Trace("manual platen: returned", answer);
    return answer;
  }
  // A plain switch under its own attribute number; x, y and binding play no part.
  if (Is(originalSize, "mixed-size")) {
    const std::string member = "\t\t      <mixedSizedOriginalsOn>true</mixedSizedOriginalsOn>\n";
    LogText(LOG_TYPE_TRACE, "mixed size originals: submitting", member);
    Bstr answer = SendDocAttribute(41, member);
    Trace("mixed size originals: returned", answer);
    return answer;
  }
  if (Is(originalSize, "bound-originals")) {
    PostLogMessage(LOG_TYPE_ERROR, "Someone tried to do bound originals, and we don't support it atm!");
  }
  // Reached by "bound-originals" and by any word not known above. The null makes SendDocAttributes
  // return false, and because the size is its last step, the other document attributes have
  // already been sent by then.
  return Bstr();
}
