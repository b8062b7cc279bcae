// Spoken texts, language strings, formats and the UI's settings.
#include <sys/stat.h>

#include "UiFixture.h"
#include "platform/profile.h"

using namespace uitest;

// Checks how texts are found, translated, formatted and cut, and how the settings files are read
// and saved. Tests write small files into the fixture's directory and load them through the class
// under test, so the expected values can be read next to the input. A CTexts made here uses the
// shipped language strings for its fallback texts and hands missing keys to missingReports_. Those
// reports wait until the event loop runs or ShowPendingReports is called, so a test has to do one
// of these before it counts them.
class TextsTest : public UiFixture {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its path is returned. An existing file of that name is replaced.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  ui::CTexts Texts(const std::string& ini) {
    auto lang = std::make_shared<ui::CLanguageStrings>();
    lang->Load(ShippedLang());
    ui::CTexts t(ini, lang);
    t.SetMissingKeyReporter([this](const std::string& s) { missingReports_.push_back(s); });
    return t;
  }
};

TEST_F(TextsTest, TranslateParenthesizedKeepsEveryCharacter) {
  ui::CTexts t = Texts(Write("t.ini", "[Translate]\nF10=F ten\nA4=A four\n"));
  // Parentheses go even when the key is unknown. Without a closing one, the key is all the text up
  // to the end: "A4" is found and translated, while "F10 and more" is no key and stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"Press (F10) now", "Press F ten now"},
      {"Size (A4).", "Size A four."},
      {"Size (A4)", "Size A four"},
      {"(A4)(F10)x", "A fourF tenx"},
      {"Open (F10 and more", "Open F10 and more"},
      {"Open (A4", "Open A four"},
      {"Unknown (B7) key", "Unknown B7 key"},
      {"no parentheses", "no parentheses"},
      {"()", ""},
  };
  for (auto& [in, out] : cases) {
    std::string s = in;
    t.TranslateParenthesized(s);
    EXPECT_EQ(s, out) << in;
  }
}

TEST_F(TextsTest, LookupsAndMissingKeyReports) {
  // Numbers are padded to five digits in the file: string 72 is the key 00072, and control 1402
  // has the section Str01402.
  ui::CTexts t = Texts(Write("t.ini", "[Strings]\n00072=Seventy two\n00073=nonesuch\n"
                                      "[Str01402]\nName=Quantity\nVerbose=Type the number of copies.\n"
                                      "Val 1=Just one copy.\nVal *=%s copy|copies\n"
                                      "[Str01403]\nBrief=Short.\nShortcut=Alt Q\nVal *=page|pages left\n"));
  std::string s;
  EXPECT_TRUE(t.LoadIniString(72, s, true));
  EXPECT_EQ(s, "Seventy two");
  // The sentinel counts as missing.
  EXPECT_FALSE(t.LoadIniString(73, s, true));
  EXPECT_EQ(s, t.LoadLanguageString(ui::kLangMissingText));
  // The same key twice in a row is reported once; alternating keys each time.
  t.LoadIniString(74, s, true);
  t.LoadIniString(74, s, true);
  t.LoadIniString(73, s, true);
  t.LoadIniString(74, s, true);
  EXPECT_TRUE(missingReports_.empty());  // shown only after the lookup, from the event loop
  QCoreApplication::processEvents();
  // The lookups were 73, 74, 74, 73, 74. Only the second 74 directly repeats its predecessor, so
  // four reports remain.
  ASSERT_EQ(missingReports_.size(), 4u);
  EXPECT_NE(missingReports_[0].find("00073"), std::string::npos);
  EXPECT_NE(missingReports_[0].find("Strings"), std::string::npos);
  EXPECT_NE(missingReports_[1].find("00074"), std::string::npos);
  // Brief help missing: reported, verbose spoken.
  missingReports_.clear();
  t.GetControlHelp(1402, s, true);
  EXPECT_EQ(s, "Type the number of copies.");
  // Delivers the waiting reports at once, without a run of the event loop.
  t.ShowPendingReports();
  ASSERT_EQ(missingReports_.size(), 1u);
  EXPECT_NE(missingReports_[0].find("Brief"), std::string::npos);
  EXPECT_TRUE(t.GetControlShortcut(1403, s));
  EXPECT_EQ(s, "Alt Q");
  EXPECT_FALSE(t.GetControlShortcut(1402, s));
  // The text of the earlier successful lookup must not survive a failed one.
  EXPECT_EQ(s, "");
  // Value help.
  EXPECT_TRUE(t.GetValueHelp(1402, "1", s));
  EXPECT_EQ(s, "Just one copy.");
  EXPECT_TRUE(t.GetValueHelp(1402, "5", s));
  // The value replaces %s, and the bar separates singular and plural of one word, so 5 gives "5
  // copies".
  EXPECT_EQ(s, "5 copies");
  EXPECT_TRUE(t.GetValueHelp(1403, "1", s));
  // Only the words next to the bar are alternatives; "left" belongs to both forms.
  EXPECT_EQ(s, "page left");
  EXPECT_TRUE(t.GetValueHelp(1403, "2", s));
  EXPECT_EQ(s, "pages left");
  EXPECT_TRUE(t.GetValueHelp(1402, "<b>&", s));  // a value from outside is escaped
  // A value that is not a number takes the plural.
  EXPECT_EQ(s, "&lt;b&gt;&amp; copies");
  EXPECT_FALSE(t.GetValueHelp(1404, "3", s));
}

TEST_F(TextsTest, BuffersCutAtCharacterBoundary) {
  // 254 letters and a 2-byte character make 256 bytes. A cut at 255 would leave half a character,
  // so the whole character goes and 254 bytes remain.
  std::string name(254, 'a');
  name += "\xC3\xA9";  // 2-byte character straddling the 255-byte limit
  ui::CTexts t = Texts(Write("t.ini", "[Str00001]\nName=" + name + "\n"));
  std::string s;
  t.GetControlName(1, s);
  EXPECT_EQ(s, std::string(254, 'a'));
  // Two 3-byte characters with a limit of 4: the second does not fit, so 3 bytes are kept.
  EXPECT_EQ(ui::CutUtf8("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");
}

TEST_F(TextsTest, SectionsAndMissingFile) {
  ui::CTexts t = Texts(Write("t.ini", "[MainHelp]\nFirst line.\nSecond = line.\n"));
  // Section lines come back as written, with or without an equals sign, and are not split into key
  // and value.
  EXPECT_EQ(t.ReadIniSection("MainHelp"), (std::vector<std::string>{"First line.", "Second = line."}));
  EXPECT_TRUE(t.ReadIniSection("None").empty());
  // A file that does not exist acts like an empty one: lookups give the fallback text, translation
  // returns its input and sections are empty.
  ui::CTexts missing = Texts((dir_ / "absent.ini").string());
  std::string s;
  EXPECT_FALSE(missing.LoadIniString(3, s, true));
  EXPECT_EQ(s, missing.LoadLanguageString(ui::kLangMissingText));
  EXPECT_EQ(missing.TranslateText("A4"), "A4");
  EXPECT_TRUE(missing.ReadIniSection("MainHelp").empty());
}

TEST_F(TextsTest, FormatsAreChecked) {
  LogCapture logs;
  struct Case {
    const char* format;
    std::vector<ui::FormatArg> args;
    const char* out;
  } cases[] = {
      {"%d of %s", {3, ui::FormatArg::Text("<all>")}, "3 of &lt;all&gt;"},
      {"%s!", {ui::FormatArg::Markup("<EMPH>x</EMPH>")}, "<EMPH>x</EMPH>!"},
      {"%5.1f%%", {2.25}, "  2.2%"},
      {"%-3s|", {ui::FormatArg::Text("ab")}, "ab |"},
      {"no values", {1}, "no values"},
      {"%s and %s", {ui::FormatArg::Text("one")}, "%s and %s"},  // too few values
      {"%d", {ui::FormatArg::Text("x")}, "%d"},                   // wrong kind
      {"%n", {1}, "%n"},
      {"%99999999d", {1}, "%99999999d"},
  };
  for (auto& c : cases) EXPECT_EQ(ui::FormatText(c.format, c.args), c.out) << c.format;
  EXPECT_TRUE(logs.Has("Text format does not match", LOG_TYPE_ERROR));
}

// A sentence that starts with a phrase filled in starts with a capital, past its markup.
TEST_F(TextsTest, SentenceCapitalisesTheFirstLetter) {
  // Leading blanks and complete tags are skipped to find the first character. If that is a digit
  // or already a capital, or if a tag never closes, the text stays unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"printing. 1 of 2 copies made.", "Printing. 1 of 2 copies made."},
      {"<EMPH>blank</EMPH> dividers", "<EMPH>Blank</EMPH> dividers"},
      {" <silence msec='300'/>front cover", " <silence msec='300'/>Front cover"},
      {"3 copies", "3 copies"},
      {"Already", "Already"},
      {"", ""},
      {"<unclosed", "<unclosed"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(ui::Sentence(in), out) << in;
}

TEST_F(TextsTest, LanguageFile) {
  LogCapture logs;
  ui::CLanguageStrings l;
  // A bad line is logged but does not fail the load. The carriage return is dropped from "One",
  // and the text starts after the first equals sign, so "Two = 2" keeps its own.
  EXPECT_TRUE(l.Load(Write("l.lang", "# comment\n10001=One\r\nbad line\n10002=Two = 2\nx=1\n")));
  EXPECT_EQ(l.Get(10001), "One");
  EXPECT_EQ(l.Get(10002), "Two = 2");
  EXPECT_EQ(l.Get(10003), "");
  EXPECT_TRUE(logs.Has("is not id=text"));
  EXPECT_FALSE(l.Load((dir_ / "none").string()));
  EXPECT_TRUE(logs.Has("Language strings not loaded", LOG_TYPE_ERROR));
}

TEST_F(TextsTest, InstallationSettings) {
  LogCapture logs;
  struct Case {
    const char* file;  // null: no file
    bool loaded;
    const char* brand;
    int port;
    const char* machinePort;
    const char* phone;
  } cases[] = {
      {"<c Brand='J'/>", true, "J", 50800, "USB", "57018"},
      {"<any\nBrand='N' Phone='1' MachinePort='COM1' TCPIP='50900'/>", true, "N", 50900, "COM1", "1"},
      {"<c TCPIP='abc'/>", true, "B", 50800, "USB", "57018"},
      {"<c TCPIP='70000'/>", true, "B", 50800, "USB", "57018"},
      {"<c TCPIP='0'/>", true, "B", 50800, "USB", "57018"},
      {"<c TCPIP='123x'/>", true, "B", 123, "USB", "57018"},
      {"<c Brand='L'", false, "B", 50800, "USB", "57018"},
      {nullptr, false, "B", 50800, "USB", "57018"},
  };
  for (auto& c : cases) {
    std::string path = (dir_ / "508conf.xml").string();
    // Without this, the case that has no file would read the one left by the case before.
    fs::remove(path);
    if (c.file) Write("508conf.xml", c.file);
    ui::CConfig cfg(path);
    EXPECT_EQ(cfg.Load(), c.loaded) << (c.file ? c.file : "none");
    EXPECT_EQ(cfg.m_strBrand, c.brand);
    EXPECT_EQ(cfg.m_nTCPIP, c.port) << (c.file ? c.file : "none");
    EXPECT_EQ(cfg.m_strMachinePort, c.machinePort);
    EXPECT_EQ(cfg.m_strPhone, c.phone);
  }
  EXPECT_TRUE(logs.Has("is not a port 1-65535", LOG_TYPE_ERROR));
  // A FIFO or a link to a device in its place: refused at once, defaults kept.
  const std::string path = (dir_ / "508conf.xml").string();
  fs::remove(path);
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends. The file
  // type therefore has to be checked before anything is read, and for a link it is the target that
  // counts.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ui::CConfig(path).Load());
  fs::remove(path);
  fs::create_symlink("/dev/zero", path);
  ui::CConfig zero(path);
  EXPECT_FALSE(zero.Load());
  EXPECT_EQ(zero.m_strBrand, "B");
  EXPECT_TRUE(logs.Has("not a regular file", LOG_TYPE_ERROR));
}

TEST_F(TextsTest, Preferences) {
  std::string path = (dir_ / "TolviConfig.ini").string();
  ui::COptions o(path);
  std::vector<int> volumes;
  // The callback receives the speech volume: 100 by default, and 0 once the file has Speech=0.
  o.Load([&](int v) { volumes.push_back(v); });  // no file: defaults
  EXPECT_EQ(volumes, std::vector<int>{100});
  EXPECT_TRUE(o.m_bVerboseJobStatus);
  EXPECT_FALSE(o.m_bWarningTone);
  Write("TolviConfig.ini", "[Options]\nSpeech=0\nWarningTone=7\nValueInfo=abc\n");
  o.Load([&](int v) { volumes.push_back(v); });
  EXPECT_EQ(volumes.back(), 0);
  EXPECT_FALSE(o.m_bSpeech);
  // Any number other than 0 counts as true, so 7 switches the tone on; Save then writes it as 1,
  // as the last line checks.
  EXPECT_TRUE(o.m_bWarningTone);
  EXPECT_FALSE(o.m_bValueInfo);  // not a number reads as 0
  // The file has no entry for this option, so its default of true holds.
  EXPECT_TRUE(o.m_bControlType);
  o.m_bControlType = false;
  ASSERT_TRUE(o.Save());
  ui::COptions again(path);
  // An empty callback is accepted. The values come from a second object, so they must have gone
  // through the file.
  again.Load({});
  EXPECT_FALSE(again.m_bControlType);
  EXPECT_FALSE(again.m_bSpeech);
  EXPECT_EQ(win::GetProfileValue("Options", "WarningTone", "", path), "1");
}

TEST_F(TextsTest, DialogHelpers) {
  struct Dialog : ui::IDialogControls {
    std::map<int, std::string> texts;
    std::vector<int> fonts;
    std::string caption;
    // Control 99 plays the part of an id the dialog lacks; the helpers below must skip it.
    bool HasControl(int id) const override { return id != 99; }
    void SetControlText(int id, const std::string& t) override { texts[id] = t; }
    void SetControlFont(int id) override { fonts.push_back(id); }
    void SetWindowText(const std::string& t) override { caption = t; }
  } d;
  ui::CLanguageStrings lang;
  lang.Load(Write("l.lang", "10001=Copies\n10002=" + std::string(250, 'x') + "\n10216=0\n"));
  ui::SetControlTexts(d, lang, {{1, 10001}, {99, 10001}, {2, 10002}});
  EXPECT_EQ(d.texts.size(), 2u);
  EXPECT_EQ(d.texts[1], "Copies");
  // The text of 250 characters is cut to 199.
  EXPECT_EQ(d.texts[2].size(), 199u);
  ui::SetWindowTextFromLanguage(d, lang, 10001);
  EXPECT_EQ(d.caption, "Copies");
  ui::ApplyFontRule(d, lang, {1, 2, 99});
  EXPECT_TRUE(d.fonts.empty());  // "0" keeps the template fonts
  lang.Load(Write("l.lang", "10216=1\n"));
  ui::ApplyFontRule(d, lang, {1, 2, 99});
  EXPECT_EQ(d.fonts, (std::vector<int>{1, 2}));
  FakeCombo c;
  ui::FillComboFromStringIds(lang, c, {10216, 5});
  // An id without a text still adds an empty item, so positions in the list keep matching the ids
  // passed in.
  EXPECT_EQ(c.Texts(), (std::vector<std::string>{"1", ""}));
}
