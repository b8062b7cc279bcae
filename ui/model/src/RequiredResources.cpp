// Speaking a job's required resources: what it needs, or only what is not there.
#include "ui/MainDialog.h"
#include "ui/SpeechQueue.h"
#include "ui/Trays.h"

namespace ui {

namespace {
// Purge mode 1 keeps these texts queued through the flush of their own category and through
// StopSpeech's clearing of mode 3 texts.
constexpr int kCategory = 8, kPriority = 40, kPurge = 1, kSeconds = 10;

void Say(CTolviAppData& app, const std::string& text, bool flush = false) {
  app.m_pSpeech->SayText(text, kCategory, kPriority, kPurge, flush, kSeconds);
}
}  // namespace

void CRequiredMedia::Speak(CTolviAppData& app) const {
  bool portrait;
  const std::string size = FormatPaperSize(app, feed, crossFeed, portrait);
  // Type 4 is spoken by its size alone, without looking up a colour or type name.
  if (type == 4) {
    Say(app, app.Texts().FormatString(83, {FormatArg::Markup(size)}));
    return;
  }
  std::string colourName, typeName;
  GetPaperColorName(app, colour, colourName);
  GetPaperTypeName(app, type, typeName, false, false);
  Say(app, app.Texts().FormatString(
               84, {FormatArg::Markup(colourName), FormatArg::Markup(typeName), FormatArg::Markup(size)}));
}

void CRequiredResources::Speak(CTolviAppData& app, bool onlyMissing, bool describeTrays, bool stopFirst) const {
  if (stopFirst) app.m_pSpeech->StopSpeech(4);
  // Only the heading flushes, dropping older category 8 texts that are not mode 1. The items
  // follow at equal priority, so they are heard in the order queued here.
  Say(app, app.Texts().IniString(onlyMissing ? 74 : 73), true);
  auto wanted = [&](const Pair& p) { return p.required && !(onlyMissing && p.present); };
  if (wanted(staples)) Say(app, app.Texts().IniString(75));
  for (int t = 0; t < kTrayCount; ++t) {
    if (!wanted(trays[t])) continue;
    std::string text;
    if (describeTrays)
      GetTrayDescription(app, t, text, 2);
    else
      GetTrayName(app, t, text, false);
    Say(app, text);
  }
  // Media carry no present flag and are spoken in both modes: ProcessJobStatus lists one only when
  // it is unavailable and no tray was named.
  for (const CRequiredMedia& m : media) m.Speak(app);
}

}  // namespace ui
