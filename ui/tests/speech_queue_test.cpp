// The speech queue: order, flushes, stops and what reaches the voice.
#include <QEventLoop>

#include <chrono>

#include "UiFixture.h"

using namespace uitest;

class SpeechQueueTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    Build("B", false);
  }
  std::vector<std::string> QueuedTexts() {
    std::vector<std::string> t;
    for (auto& e : speech_->Queue()) t.push_back(e.text);
    return t;
  }
};

TEST_F(SpeechQueueTest, PrioritiesThenArrival) {
  speech_->SayText("now", 4, 40, 3, false, 0);
  ASSERT_EQ(voice_.spoken, std::vector<std::string>{"now"});
  speech_->SayText("a40", 4, 40, 3, false, 0);
  speech_->SayText("b60", 3, 60, 3, false, 0);
  speech_->SayText("c40", 4, 40, 3, false, 0);
  speech_->SayText("d80", 6, 80, 3, false, 0);
  EXPECT_EQ(voice_.spoken.size(), 1u);  // busy: nothing more handed over
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"now", "d80", "b60", "a40", "c40"}));
}

TEST_F(SpeechQueueTest, FlushAndStops) {
  speech_->SayText("speaking", 3, 60, 2, false, 0);
  speech_->QueueSpeech("keep1", 4, 40, 1, false, 0);
  speech_->QueueSpeech("drop2", 4, 40, 2, false, 0);
  speech_->QueueSpeech("drop3", 4, 40, 3, false, 0);
  speech_->QueueSpeech("other", 5, 40, 3, false, 0);
  speech_->QueueSpeech("new", 4, 40, 3, true, 0);
  EXPECT_EQ(QueuedTexts(), (std::vector<std::string>{"keep1", "other", "new"}));
  // A stop of category 0 leaves a category-3 purge-2 announcement speaking and drops purge-3 ones.
  EXPECT_TRUE(speech_->StopSpeech(0));
  EXPECT_EQ(voice_.purges, 0);
  EXPECT_EQ(QueuedTexts(), (std::vector<std::string>{"keep1"}));
  speech_->QueueSpeech("again", 4, 40, 2, false, 0);
  EXPECT_TRUE(speech_->StopSpeech(3));  // its own category cuts it
  EXPECT_EQ(voice_.purges, 1);
  EXPECT_TRUE(window_.Called("ClearSummary"));
  EXPECT_EQ(QueuedTexts(), (std::vector<std::string>{"keep1", "again"}));
  // Not stoppable: nothing changes.
  speech_->QueueSpeech("x3", 4, 40, 3, false, 0);
  EXPECT_TRUE(speech_->SetSpeechStoppable(false));
  EXPECT_FALSE(speech_->StopSpeech(3));
  EXPECT_EQ(QueuedTexts().size(), 3u);
  EXPECT_FALSE(speech_->SetSpeechStoppable(true));
  // A purge-1 utterance is cut only while a key is handled.
  Spoken();
  speech_->SayText("alert", 6, 80, 1, false, 0);
  speech_->StopSpeech(6);
  EXPECT_EQ(voice_.purges, 1);
  speech_->SetKeyInterrupt(true);
  speech_->StopSpeech(0);
  EXPECT_EQ(voice_.purges, 2);
}

// What a key's handling says again, of what no stop drops, is queued once: not while the same text
// waits, nor again while the key is held. Control names and values (purge mode 3) and the bridge's
// news outside a key's handling are queued as often as they come.
TEST_F(SpeechQueueTest, WhatAKeySaysAgainIsQueuedOnce) {
  speech_->SayText("speaking", 4, 40, 3, false, 0);
  auto key = [&](bool repeat, const std::vector<std::pair<std::string, int>>& said) {
    speech_->KeyPressed(repeat);
    for (auto& [text, purge] : said) speech_->SayText(text, 6, 80, purge, false, 0);
    speech_->KeyHandled();
  };
  key(false, {{"refused", 1}, {"name", 3}});
  key(true, {{"refused", 1}, {"name", 3}});
  key(true, {{"refused", 1}, {"page", 2}});
  speech_->SayText("news", 2, 60, 1, false, 0);
  speech_->SayText("news", 2, 60, 1, false, 0);
  EXPECT_EQ(QueuedTexts(), (std::vector<std::string>{"refused", "name", "name", "page", "news", "news"}));
  // The key up and pressed anew while its refusal still waits: still once.
  speech_->KeyReleased();
  key(false, {{"refused", 1}, {"page", 2}});
  EXPECT_EQ(QueuedTexts().size(), 6u);
  // Heard, then the key pressed again: heard again.
  Spoken();
  speech_->KeyReleased();
  key(false, {{"refused", 1}});
  EXPECT_EQ(Spoken(), std::vector<std::string>{"refused"});
}

// F12 and Ctrl: the voice is cut and nothing waits, whatever its purge mode or category, also
// while the speech is not stoppable.
TEST_F(SpeechQueueTest, SilenceDropsEverything) {
  speech_->SayText("alert", 6, 80, 1, false, 0);
  speech_->QueueSpeech("status", 2, 60, 1, false, 0);
  speech_->QueueSpeech("page", 5, 40, 2, false, 0);
  speech_->QueueSpeech("name", 4, 40, 3, false, 0);
  speech_->SetSpeechStoppable(false);
  EXPECT_TRUE(speech_->SilenceSpeech());
  speech_->SetSpeechStoppable(true);
  EXPECT_EQ(voice_.purges, 1);
  EXPECT_TRUE(speech_->Queue().empty());
  EXPECT_TRUE(window_.Called("ClearSummary"));
  EXPECT_EQ(Spoken(), std::vector<std::string>{"alert"});
}

TEST_F(SpeechQueueTest, ToneDisplayTranslationAndEscaping) {
  options_->m_bWarningTone = false;
  speech_->SayText("alert one", 6, 80, 1, false, 0);
  EXPECT_EQ(voice_.tones, 0);
  Spoken();
  voice_.events.clear();
  options_->m_bWarningTone = true;
  speech_->SayText("alert two", 6, 80, 1, false, 5);
  EXPECT_EQ(voice_.events, (std::vector<std::string>{"tone", "speak alert two"}));
  EXPECT_TRUE(window_.Called("ShowSpokenText alert two"));
  window_.calls.clear();
  Spoken();
  speech_->SayText("Paper (8.5x11) loaded", 8, 40, 1, false, 0);
  EXPECT_FALSE(window_.Called("ShowSpokenText Paper (8.5x11) loaded"));
  EXPECT_EQ(Spoken(), std::vector<std::string>{"Paper letter loaded"});
  EXPECT_EQ(speech_->LastSpoken().text, "Paper (8.5x11) loaded");
  // A text the voice refuses is logged and the queue goes on.
  LogCapture logs;
  voice_.fail = true;
  speech_->SayText("lost", 4, 40, 3, false, 0);
  EXPECT_FALSE(speech_->Busy());
  EXPECT_TRUE(logs.Has("The voice did not take the text", LOG_TYPE_ERROR));
  voice_.fail = false;
  speech_->SayText("next", 4, 40, 3, false, 0);
  EXPECT_EQ(voice_.spoken.back(), "next");
}

TEST_F(SpeechQueueTest, SayStringAndSections) {
  speech_->SayString(3, 8, 40, 1, true, 5);
  EXPECT_EQ(Spoken(), std::vector<std::string>{texts_->IniString(3)});
  speech_->SayString(9999, 8, 40, 1, true, 5);
  EXPECT_EQ(Spoken(), std::vector<std::string>{texts_->LoadLanguageString(ui::kLangMissingText)});
  QCoreApplication::processEvents();
  EXPECT_EQ(missingReports_.size(), 1u);
  speech_->SpeakIniSection("MainShortcuts", true);
  EXPECT_EQ(Spoken().size(), texts_->ReadIniSection("MainShortcuts").size());
  EXPECT_TRUE(speech_->SetSpeechVolume(0));
  EXPECT_EQ(voice_.volume, 0);
}

// The real voice, recorded: each end of an utterance pumps the next one on the event loop.
TEST_F(SpeechQueueTest, VoiceEndsPumpTheQueue) {
  std::string record = (dir_ / "spoken.txt").string();
  auto voice = speech::CreateVoice("record:" + record);
  speech_->AttachVoice(voice.get());
  speech_->SayText("first", 4, 40, 3, false, 0);
  speech_->SayText("second <EMPH>word</EMPH>", 4, 40, 3, false, 0);
  speech_->SayText("third &amp; last", 4, 40, 3, false, 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!speech_->Queue().empty() || !voice->IsDone()) && std::chrono::steady_clock::now() < end)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_TRUE(speech_->Queue().empty());
  speech_->SetVoice(nullptr);
  voice.reset();
  std::string text = ReadFile(record);
  EXPECT_NE(text.find("\tended\t"), std::string::npos) << text;
  size_t a = text.find("\tfirst\t"), b = text.find("\tsecond <EMPH>word</EMPH>\tsecond word"),
         c = text.find("\tthird &amp; last\tthird & last");
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}
