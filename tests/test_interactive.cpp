// The questions mzhost puts to a person: how the terminal reads each kind of answer (defaults,
// refusals with their reason, end of input), which questions the command line leaves to the
// person, and a whole run answered on a pseudo-terminal that must give the same maps as the
// same choices given as options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "dialog_answers.h"
#include "help.h"
#include "interactive.h"
#include "support/terminal_host.h"
#include "support/test_files.h"

namespace {

using mzhost::DialogAnswer;
using mzhost::DialogKind;
using mzhost::DialogRequest;
using Kind = DialogAnswer::Kind;

// A person at a terminal, typing `typed` (end of input after it).
struct Conversation {
  // The stream reads straight from typed_, not from the caller's string, so the text must live as
  // long as the object; typed_ is declared before the streams and is therefore ready when fmemopen
  // takes its address.
  explicit Conversation(const std::string& typed) : typed_(typed) {
    in = fmemopen(typed_.data(), typed_.size(), "r");
    // The stream allocates the buffer itself and stores its address and length here; both are
    // valid only after a flush or close.
    out = open_memstream(&buffer, &size);
  }
  // The output stream is closed before the buffer is freed, because closing still writes to it and
  // updates the pointer. The memory of open_memstream belongs to the caller, hence the free.
  ~Conversation() {
    std::fclose(in);
    std::fclose(out);
    std::free(buffer);
  }
  // The flush brings buffer and size up to date; without it, text just written could be missing.
  // It may be called more than once, since the stream stays open.
  std::string said() {
    std::fflush(out);
    return std::string(buffer, size);
  }
  std::string typed_;
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  char* buffer = nullptr;
  std::size_t size = 0;
};

// The limits are passed on unchecked, so a test can also build an empty range such as 1 to 0.
DialogRequest integerInput(int def, int minimum, int maximum) {
  DialogRequest r;
  r.kind = DialogKind::Integer;
  r.prompt = "Select number of Clusters";
  r.intDefault = def;
  r.intMinimum = minimum;
  r.intMaximum = maximum;
  return r;
}

// The range 85 to 100 with default 90 is shown in the prompt as whole numbers, which the float
// test expects word for word.
DialogRequest floatInput() {
  DialogRequest r;
  r.kind = DialogKind::Float;
  r.prompt = "Select percentage of variance to retain";
  r.floatDefault = 90;
  r.floatMinimum = 85;
  r.floatMaximum = 100;
  return r;
}

DialogRequest question() {
  DialogRequest r;
  r.kind = DialogKind::YesNo;
  r.prompt = "Perform PCA before clustering?";
  return r;
}

// Each kind other than OpenFile gets the save prompt. An empty defaultName means that no name is
// offered, and the prompt then has no brackets.
DialogRequest fileDialog(DialogKind kind, const std::string& defaultName) {
  DialogRequest r;
  r.kind = kind;
  r.prompt = kind == DialogKind::OpenFile ? "VTC file to split:"
                                          : "Enter Name For Saving Created Cluster File:";
  r.defaultName = defaultName;
  r.filter = "VTC files (*.VTC)";
  return r;
}

// Puts one request to a fresh TerminalAnswers, so nothing carries over from one case to the next.
// An empty result means the request was not answered at all, which differs from a cancelled
// dialog. The transcript is copied out before the Conversation closes its streams.
std::optional<DialogAnswer> ask(const DialogRequest& r, const std::string& typed,
                                std::string* said = nullptr) {
  Conversation c(typed);
  mzhost::TerminalAnswers person(c.in, c.out);
  std::optional<DialogAnswer> a = person.answer(r);
  if (said != nullptr) *said = c.said();
  return a;
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- Numbers and questions -----------------------------------------------------------------

struct NumberCase {
  // Everything the person types, with several lines where earlier ones are refused.
  const char* typed;
  int want;
  std::vector<const char*> reasons;  // each refusal said on the way
};

TEST(TerminalAnswers, IntegerInputTakesDefaultRefusesAndAsksAgain) {
  // In the fifth case 0 and 11 are each refused with the range as reason, then 3 is taken. The
  // number with eleven digits must be reported as out of range, not wrapped into some int or
  // called no number.
  const NumberCase cases[] = {
      {"\n", 4, {}},
      {"  7 \n", 7, {}},
      {"10\n", 10, {}},
      {"1\n", 1, {}},
      {"0\n11\n3\n", 3, {"0 is outside 1 to 10", "11 is outside 1 to 10"}},
      {"abc\n2.5\n99999999999\n5\n",
       5,
       {"'abc' is not a whole number", "'2.5' is not a whole number",
        "99999999999 is outside 1 to 10"}},
      {"", 4, {}},                                    // end of input: the default
      {"abc\n", 4, {"'abc' is not a whole number"}},  // then end of input
  };
  for (const NumberCase& c : cases) {
    std::string said;
    const std::optional<DialogAnswer> a = ask(integerInput(4, 1, 10), c.typed, &said);
    ASSERT_TRUE(a.has_value()) << c.typed;
    EXPECT_EQ(a->kind, Kind::Integer) << c.typed;
    EXPECT_EQ(a->integer, c.want) << c.typed;
    // The reasons are looked up one by one, so their order in the transcript is not checked.
    for (const char* reason : c.reasons) EXPECT_NE(said.find(reason), std::string::npos) << said;
    // Each refusal puts the full question again, so it appears once more than there are reasons.
    // For "abc" followed by end of input that makes two: the second showing finds no line and
    // gives the default 4.
    EXPECT_EQ(occurrences(said, "Select number of Clusters (1 to 10) [4] "),
              static_cast<int>(c.reasons.size()) + 1)
        << said;
  }
}

TEST(TerminalAnswers, FloatInputChecksItsRange) {
  struct Case {
    const char* typed;
    float want;
    const char* reason;
  };
  // The typed values that are accepted have exact float forms, so the result can be compared
  // without a tolerance. 85 and 100 show that both limits belong to the range. NaN needs a refusal
  // of its own, since it compares false with both limits and is neither below nor above them.
  const Case cases[] = {
      {"\n", 90.0f, nullptr},
      {"95.5\n", 95.5f, nullptr},
      {"85\n", 85.0f, nullptr},
      {"84.99\n100\n", 100.0f, "84.99 is outside 85 to 100"},
      {"nan\n99\n", 99.0f, "'nan' is not a number"},
      {"inf\n88\n", 88.0f, "'inf' is not a number"},
      {"ninety\n", 90.0f, "'ninety' is not a number"},
  };
  for (const Case& c : cases) {
    std::string said;
    const std::optional<DialogAnswer> a = ask(floatInput(), c.typed, &said);
    ASSERT_TRUE(a.has_value()) << c.typed;
    EXPECT_EQ(a->kind, Kind::Float) << c.typed;
    EXPECT_EQ(a->real, c.want) << c.typed;
    EXPECT_NE(said.find("Select percentage of variance to retain (85 to 100) [90] "),
              std::string::npos)
        << said;
    // The null test comes first because find must not be given a null pointer.
    EXPECT_TRUE(c.reason == nullptr || said.find(c.reason) != std::string::npos) << said;
  }
}

TEST(TerminalAnswers, QuestionIsNoUnlessAnsweredYes) {
  struct Case {
    const char* typed;
    Kind want;
    bool refused;
  };
  // Case and surrounding blanks do not matter, and both Enter and end of input count as no. An
  // unclear word is not taken as no: "sure" is refused and the next line, "y", decides.
  const Case cases[] = {
      {"y\n", Kind::Yes, false},      {"YES\n", Kind::Yes, false}, {" n \n", Kind::No, false},
      {"no\n", Kind::No, false},      {"\n", Kind::No, false},     {"", Kind::No, false},
      {"sure\ny\n", Kind::Yes, true},
  };
  for (const Case& c : cases) {
    std::string said;
    const std::optional<DialogAnswer> a = ask(question(), c.typed, &said);
    ASSERT_TRUE(a.has_value()) << c.typed;
    EXPECT_EQ(a->kind, c.want) << c.typed;
    EXPECT_NE(said.find("Perform PCA before clustering? [y/N] "), std::string::npos) << said;
    // Comparing the two truth values checks both directions: the refusal must appear where
    // expected and must be absent elsewhere.
    EXPECT_EQ(said.find("please answer y or n") != std::string::npos, c.refused) << said;
  }
}

TEST(TerminalAnswers, EmptyRangeIsNotPutToThePerson) {
  std::string said;
  // No number satisfies 1 to 0, so asking could never end with a valid answer. The typed 3 is not
  // used, and the transcript stays empty, without even the hint that goes before a first question.
  EXPECT_FALSE(ask(integerInput(2, 1, 0), "3\n", &said).has_value());
  EXPECT_EQ(said, "");
}

TEST(TerminalAnswers, MenuShowsEachEntryOnItsOwnLine) {
  DialogRequest conditions = integerInput(2, 1, 3);
  // Each "<br>" stands for a line break, and the prompt also ends in a real one. The expected text
  // has just one break between the last entry and "Your choice", so the closing pair must not
  // leave an empty line.
  conditions.prompt = "1: faces<br>2: houses<br>3: rest<br>\n";
  std::string said;
  const std::optional<DialogAnswer> a = ask(conditions, "3\n", &said);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->integer, 3);
  EXPECT_NE(said.find("1: faces\n2: houses\n3: rest\nYour choice (1 to 3) [2] "), std::string::npos)
      << said;
  EXPECT_EQ(said.find("<br>"), std::string::npos) << said;
}

TEST(TerminalAnswers, HintComesBeforeTheFirstQuestionOnly) {
  // Two empty lines, one for each question. Both questions go to the same TerminalAnswers, since
  // the hint is counted per object, whereas ask would make a new one each time.
  Conversation c("\n\n");
  mzhost::TerminalAnswers person(c.in, c.out);
  int before = 0, after = 0;
  // The two callbacks run around every question, not just around the first one that brings the
  // hint, hence the counts of 2.
  person.setAroundQuestions([&] { ++before; }, [&] { ++after; });
  person.answer(question());
  person.answer(integerInput(4, 1, 10));
  EXPECT_EQ(occurrences(c.said(), "Enter takes the default"), 1);
  EXPECT_EQ(before, 2);
  EXPECT_EQ(after, 2);
}

// ---- File dialogs ----------------------------------------------------------------------------

class TerminalFiles : public ::testing::Test {
 protected:
  // The file named run.nii.gz holds a single "x" and is no image, so these tests also show that
  // the dialog itself looks only at whether a file can be read. The temporary stream closes at the
  // end of its statement, so the file is complete before a test starts.
  void SetUp() override {
    dir = test_files::makeTempDir("mz_interactive_");
    run = dir + "/run.nii.gz";
    std::ofstream(run) << "x";
    mkdir((dir + "/folder").c_str(), 0755);
  }
  void TearDown() override { test_files::removeTree(dir); }
  std::string dir, run;
};

TEST_F(TerminalFiles, OpenDialogTakesAReadableFile) {
  struct Case {
    std::string typed, defaultName;
    Kind want;
    std::string path, reason;
  };
  const std::string missing = dir + "/missing.nii";
  // A refused name leads to another question. Where no further line was typed, that question meets
  // end of input and the dialog is cancelled, which is why the folder, the absent default and the
  // overlong name all end in Cancel. The long name has 300 letters besides the folder, well over
  // the limit of 255.
  const std::vector<Case> cases = {
      {run + "\n", "example.vtc", Kind::Path, run, ""},
      {"\n", run, Kind::Path, run, ""},           // the offered name, which exists
      {"\n", "", Kind::Cancel, "", ""},           // nothing offered: cancelled
      {"", "example.vtc", Kind::Cancel, "", ""},  // end of input
      {missing + "\n" + run + "\n", "", Kind::Path, run, "cannot read '" + missing + "'"},
      {dir + "/folder\n", "", Kind::Cancel, "", "is a folder"},
      {"\n", dir + "/absent.vtc", Kind::Cancel, "", "cannot read"},  // default absent, then end
      {dir + "/" + std::string(300, 'a') + "\n", "", Kind::Cancel, "",
       "the plug-in takes at most 255"},
  };
  for (const Case& c : cases) {
    std::string said;
    const std::optional<DialogAnswer> a =
        ask(fileDialog(DialogKind::OpenFile, c.defaultName), c.typed, &said);
    ASSERT_TRUE(a.has_value()) << c.typed;
    EXPECT_EQ(a->kind, c.want) << c.typed << said;
    EXPECT_EQ(a->text, c.path) << c.typed;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;  // "" is always found
    // The offered name stands in brackets after the question; with nothing offered, no empty
    // brackets may appear.
    const std::string prompt = c.defaultName.empty()
                                   ? "VTC file to split: "
                                   : "VTC file to split: [" + c.defaultName + "] ";
    EXPECT_EQ(said.find("VTC file to split: "), said.find(prompt)) << said;
  }
}

// The shell does not see what is typed at a prompt, so "~" must be replaced by the host itself.
// The answer has to carry the full path, not the typed form.
TEST_F(TerminalFiles, HomeFolderIsExpanded) {
  const char* saved = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  const std::string home = saved != nullptr ? saved : "";
  setenv("HOME", dir.c_str(), 1);
  const std::optional<DialogAnswer> a = ask(fileDialog(DialogKind::OpenFile, ""), "~/run.nii.gz\n");
  // HOME is restored before the first assertion: a failing ASSERT leaves the test at once, and
  // later tests would then run with HOME set to a removed folder. An unset variable is unset again
  // rather than made empty.
  if (saved != nullptr)
    setenv("HOME", home.c_str(), 1);
  else
    unsetenv("HOME");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind, Kind::Path);
  EXPECT_EQ(a->text, run);
}

TEST_F(TerminalFiles, SaveDialogAsksBeforeReplacing) {
  struct Case {
    std::string typed, defaultName;
    Kind want;
    std::string path, said;
  };
  // Declining a replacement leads back to the file question: run.nii.gz, then "n", then the name
  // "other", which is taken. In the case "run" the replace question finds no further line; end of
  // input does not count as consent, so the dialog is cancelled. The last case shows that end of
  // input cancels even when a name is offered, while Enter in the first case takes the offered
  // name.
  const std::vector<Case> cases = {
      {"\n", dir + "/Clustering.ica", Kind::Path, dir + "/Clustering.ica", ""},
      {dir + "/new.nii.gz\n", "", Kind::Path, dir + "/new.nii.gz", ""},
      {dir + "/none/maps.nii.gz\n" + dir + "/maps.nii\n", "", Kind::Path, dir + "/maps.nii",
       "there is no folder '" + dir + "/none'"},
      // run.nii.gz exists: the person declines, names another file.
      {run + "\nn\n" + dir + "/other\n", "", Kind::Path, dir + "/other",
       "'" + run + "' exists; replace it? [y/N] "},
      {run + "\ny\n", "", Kind::Path, run, "exists; replace it?"},
      // "run" is written as run.nii.gz, which exists.
      {dir + "/run\n", "", Kind::Cancel, "", "'" + run + "' exists"},
      {"", "Clustering.ica", Kind::Cancel, "", ""},
  };
  for (const Case& c : cases) {
    std::string said;
    const std::optional<DialogAnswer> a =
        ask(fileDialog(DialogKind::SaveFile, c.defaultName), c.typed, &said);
    ASSERT_TRUE(a.has_value()) << c.typed;
    EXPECT_EQ(a->kind, c.want) << c.typed << said;
    EXPECT_EQ(a->text, c.path) << c.typed;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;  // "" is always found
  }
}

// ---- What the command line leaves to the person ----------------------------------------------

// A person who answers every dialog from a table and notes which dialogs came.
class TablePerson : public mzhost::AnswerSource {
 public:
  std::optional<DialogAnswer> answer(const DialogRequest& r) override {
    // Noted before the lookup, so dialogs without an entry in the table are recorded too.
    asked.push_back(r.prompt);
    // An entry matches when the prompt begins with its text, so "1: up" answers the whole menu "1:
    // up<br>2: down<br>\n". The first match wins, so an entry that is the beginning of another
    // would have to stand after it.
    for (const auto& [prompt, a] : answers)
      if (r.prompt.rfind(prompt, 0) == 0) return a;
    return std::nullopt;
  }
  std::vector<std::pair<std::string, DialogAnswer>> answers;
  std::vector<std::string> asked;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a refused
// command line the test goes on with whatever was parsed.
mzhost::CommandLine parsed(const std::vector<std::string>& args) {
  mzhost::CommandLine line;
  std::string reason;
  EXPECT_TRUE(mzhost::parseCommandLine(args, line, reason)) << reason;
  return line;
}

// The dialogs of a session with averaging and PCA by number, in their order.
std::vector<DialogRequest> sessionDialogs() {
  using namespace mzhost::prompts;
  // Questions and file dialogs leave the three numbers at 0.
  auto make = [](DialogKind kind, const char* prompt, int def = 0, int lo = 0, int hi = 0) {
    DialogRequest r;
    r.kind = kind;
    r.prompt = prompt;
    r.intDefault = def;
    r.intMinimum = lo;
    r.intMaximum = hi;
    return r;
  };
  // Other tests pick dialogs by position: 0 is the run, 1 the mask question, 4 kPre, 8 the PCA
  // question and 12 the save name. A dialog added in between shifts these indices.
  return {make(DialogKind::OpenFile, kVtcFile),
          make(DialogKind::YesNo, kMaskQuestion),
          make(DialogKind::OpenFile, kMaskFile),
          make(DialogKind::YesNo, kAveragingQuestion),
          make(DialogKind::Integer, kPre, 2, 1, 10),
          make(DialogKind::Integer, kPost, 8, 1, 20),
          make(DialogKind::OpenFile, kProtocolFile),
          make(DialogKind::Integer, "1: up<br>2: down<br>\n", 2, 1, 2),
          make(DialogKind::YesNo, kPcaQuestion),
          make(DialogKind::Integer, "Select how to reduce dimensions:\n1 - ...", 2, 1, 2),
          make(DialogKind::Integer, kComponents, 26, 1, 40),
          make(DialogKind::Integer, kClusters, 4, 1, 100),
          make(DialogKind::SaveFile, kSaveFile)};
}

// The holder keeps the person alive and is shared with the answers under test; the returned
// pointer is only for reading the notes and is valid as long as the holder is.
TablePerson* answeringPerson(std::shared_ptr<TablePerson>& holder) {
  using namespace mzhost::prompts;
  holder = std::make_shared<TablePerson>();
  // The numbers differ from the defaults in sessionDialogs, for example 3 against 2 for kPre and 6
  // against 8 for kPost, so a result shows whether it came from the person or from a default.
  holder->answers = {{kVtcFile, DialogAnswer::path("typed.nii.gz")},
                     {kMaskQuestion, DialogAnswer::yes()},
                     {kMaskFile, DialogAnswer::path("typed_mask.nii")},
                     {kAveragingQuestion, DialogAnswer::yes()},
                     {kPre, DialogAnswer::integerValue(3)},
                     {kPost, DialogAnswer::integerValue(6)},
                     {kProtocolFile, DialogAnswer::path("typed.tsv")},
                     {"1: up", DialogAnswer::integerValue(1)},
                     {kPcaQuestion, DialogAnswer::yes()},
                     {"Select how", DialogAnswer::integerValue(1)},
                     {kComponents, DialogAnswer::integerValue(5)},
                     {kClusters, DialogAnswer::integerValue(3)},
                     {kSaveFile, DialogAnswer::path("typed_maps.nii.gz")}};
  return holder.get();
}

TEST(CommandLineWithPerson, PersonAnswersOnlyWhatTheOptionsLeaveOpen) {
  using namespace mzhost::prompts;
  std::shared_ptr<TablePerson> holder;
  TablePerson* person = answeringPerson(holder);
  // Four options are given, but five of the thirteen dialogs are settled: --events answers both
  // the averaging question and the protocol file. The other eight must reach the person.
  mzhost::CommandLineAnswers answers(
      parsed({"--vtc", "run.nii.gz", "--events", "ev.tsv", "--post", "7", "--clusters", "5"}),
      std::nullopt);
  answers.askPersonFirst(holder);
  // The returned answers are ignored here; the test looks at who was asked and at what the
  // description recorded.
  for (const DialogRequest& r : sessionDialogs()) answers.answer(r);
  const std::vector<std::string> want = {kMaskQuestion, kMaskFile,
                                         kPre,          "1: up<br>2: down<br>\n",
                                         kPcaQuestion,  "Select how to reduce dimensions:\n1 - ...",
                                         kComponents,   kSaveFile};
  EXPECT_EQ(person->asked, want);
  const mzhost::RunDescription& d = answers.description();
  EXPECT_EQ(d.vtcPath, "run.nii.gz");
  EXPECT_EQ(d.maskPath, "typed_mask.nii");
  EXPECT_EQ(d.protocolPath, "ev.tsv");
  EXPECT_EQ(d.pre, 3);
  // The person's table would say 6, so 7 proves that the option won without a question.
  EXPECT_EQ(d.post, 7);
  EXPECT_EQ(d.condition, 1);
  // The mode follows from the person's answer 1 in the "Select how" menu, and the count from the
  // next dialog.
  EXPECT_EQ(d.pcaMode, "number");
  EXPECT_EQ(d.pcaComponentsAsked, 5);
  EXPECT_EQ(d.clusters, 5);
}

TEST(CommandLineWithPerson, PcaOptionAnswersThePcaDialogs) {
  std::shared_ptr<TablePerson> holder;
  TablePerson* person = answeringPerson(holder);
  // With "none" the PCA question gets a firm no, so the follow-up dialogs about components are not
  // needed.
  mzhost::CommandLineAnswers answers(parsed({"--pca", "none"}), std::nullopt);
  answers.askPersonFirst(holder);
  const std::vector<DialogRequest> dialogs = sessionDialogs();
  const std::optional<DialogAnswer> a = answers.answer(dialogs[8]);  // the PCA question
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind, Kind::No);
  EXPECT_TRUE(person->asked.empty());
  EXPECT_EQ(answers.description().pcaMode, "none");
}

TEST(CommandLineWithPerson, SweepAsksOnceButForTheSaveName) {
  using namespace mzhost::prompts;
  std::shared_ptr<TablePerson> holder;
  TablePerson* person = answeringPerson(holder);
  mzhost::CommandLineAnswers answers(parsed({}), std::nullopt);
  answers.askPersonFirst(holder);
  // Two passes through the same thirteen dialogs. The first asks the person everything; the second
  // reuses the answers and asks only for the save name, giving 13 + 1 = 14 questions with that
  // name last.
  for (int run = 0; run < 2; ++run)
    for (const DialogRequest& r : sessionDialogs()) answers.answer(r);
  EXPECT_EQ(person->asked.size(), sessionDialogs().size() + 1);
  EXPECT_EQ(person->asked.back(), kSaveFile);
  EXPECT_EQ(answers.description().pcaComponentsAsked, 5);
}

// An empty optional leaves the dialog's own default in force, while the file for the run and the
// mask question get explicit answers. Nobody is asked, because askPersonFirst was not called.
TEST(CommandLineWithPerson, WithoutPersonSilenceTakesDefaults) {
  mzhost::CommandLineAnswers answers(parsed({}), std::nullopt);
  const std::vector<DialogRequest> dialogs = sessionDialogs();
  EXPECT_EQ(answers.answer(dialogs[0])->kind, Kind::Cancel);  // no run: cancelled
  EXPECT_EQ(answers.answer(dialogs[1])->kind, Kind::No);
  EXPECT_FALSE(answers.answer(dialogs[4]).has_value());  // the default
  EXPECT_FALSE(answers.answer(dialogs[12]).has_value());
}

TEST(CommandLine, BatchAndVersionAreFlags) {
  EXPECT_TRUE(parsed({"--batch"}).batch);
  EXPECT_TRUE(parsed({"--version"}).version);
  EXPECT_FALSE(parsed({}).batch);
  EXPECT_TRUE(parsed({"--pca", "none"}).pcaGiven);
  EXPECT_FALSE(parsed({}).pcaGiven);
  mzhost::CommandLine line;
  std::string reason;
  // A flag with a value attached is an error with a reason, not silently read as set.
  EXPECT_FALSE(mzhost::parseCommandLine({"--batch=yes"}, line, reason));
  EXPECT_NE(reason.find("takes no value"), std::string::npos);
  for (const char* option : {"--batch", "--version"})
    EXPECT_NE(mzhost::helpText().find(option), std::string::npos) << option;
}

// The man page's option list is made from the option table: the page holds exactly what
// manPageOptions() gives between its two marker lines. When an option changes, the expected
// page is written to the build folder to be copied over docs/mzhost.1.
TEST(CommandLine, ManPageListsTheOptionsOfTheTable) {
  // After C++ unescaping the line starts with a dot, a backslash and a quote, which is a comment
  // in a man page, so the markers do not show when the page is displayed.
  const std::string begin =
      ".\\\" Options: made from mzhost's option table (see host/app/cli.cpp).";
  const std::string end = ".\\\" End of the options made from the table.";
  const std::string page = test_files::readFile(std::string(MZ_TEST_SOURCE_DIR) + "/docs/mzhost.1");
  const std::size_t from = page.find(begin + "\n"), to = page.find(end + "\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // The extra 1 skips the line break after the opening marker, so the list starts at its own first
  // character.
  const std::size_t listStart = from + begin.size() + 1;
  const std::string expected = mzhost::manPageOptions();
  if (page.substr(listStart, to - listStart) != expected) {
    const std::string fresh = std::string(MZ_TEST_BUILD_DIR) + "/mzhost.1";
    // Everything outside the markers is kept from the present page, and both marker lines stay in
    // place. The page in docs is not touched, and the test still fails until the new one is copied
    // there.
    std::ofstream(fresh) << page.substr(0, listStart) << expected << page.substr(to);
    ADD_FAILURE() << "docs/mzhost.1 lists other options than the table; the page with the "
                     "table's list is "
                  << fresh;
  }
}

// ---- A whole run at a terminal ---------------------------------------------------------------

const std::string kHost = std::string(MZ_TEST_BUILD_DIR) + "/bin/mzhost";

// Splits at blanks only and knows no quotes, so no argument given this way can contain a space.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// 6 x 5 x 4 gives 120 voxels, each with 48 time points.
constexpr int kNx = 6, kNy = 5, kNz = 4, kNt = 48;

// A run of three groups of voxels following three phases of a slow wave, events of two
// conditions, and a mask without the plane z = 0.
class TerminalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_files::makeTempDir("mz_terminal_run_");
    const int grid = kNx * kNy * kNz;
    // All voxels of one time point lie together, with x running fastest: sample (t, g) is at t *
    // 120 + g, x is g % 6 and z is g / 30.
    std::vector<float> samples(static_cast<std::size_t>(grid) * kNt, 0.0f);
    // A fixed start value and unsigned arithmetic, which wraps in a defined way, give the same
    // noise in every run of the test.
    std::uint32_t state = 2024;
    for (int g = 0; g < grid; ++g) {
      if (g % kNx == kNx - 1) continue;  // the plane x = 5 holds zeros: never used
      // The row length 6 is a multiple of 3, so the group depends on x alone: x = 0 and 3 form
      // group 0, 1 and 4 group 1, and 2 group 2, as x = 5 is skipped.
      const int group = g % 3;
      for (int t = 0; t < kNt; ++t) {
        state = state * 1103515245u + 12345u;
        // Shifting by 8 leaves 24 bits, and 16777216 is 2 to the 24th, so the quotient lies in [0,
        // 1) and the jitter in [-0.25, 0.25), small beside the wave's amplitude of 6.
        const double jitter = ((state >> 8) / 16777216.0 - 0.5) * 0.5;
        // The wave has a period of 16 time points, so 48 of them hold three full cycles. The
        // groups differ in phase by 2 radians and in level by 5.
        samples[static_cast<std::size_t>(t) * grid + g] = static_cast<float>(
            200 + 5 * group + 6 * std::sin(2 * M_PI * t / 16.0 + 2 * group) + jitter);
      }
    }
    terminal::writeFloatRun(dir + "/run.nii.gz", kNx, kNy, kNz, kNt, samples, 2.0);
    std::vector<unsigned char> mask(grid);
    // The first 30 voxels form the plane z = 0 and get 0; the remaining 90 get 1.
    for (int g = 0; g < grid; ++g) mask[g] = g / (kNx * kNy) != 0 ? 1 : 0;
    terminal::writeByteMask(dir + "/mask.nii", kNx, kNy, kNz, mask);
    std::ofstream(dir + "/events.tsv") << "onset\tduration\ttrial_type\n"
                                          "10\t1\tup\n20\t1\tdown\n42\t1\tup\n52\t1\tdown\n"
                                          "74\t1\tup\n84\t1\tdown\n";
  }
  void TearDown() override { test_files::removeTree(dir); }

  // Waits for `prompt`, then types `answer`.
  void answer(terminal::TerminalHost& host, const std::string& prompt, const std::string& typed) {
    // A failed ASSERT leaves only this helper, not the test that called it. The message includes
    // all that was received, to show where the dialog stopped.
    ASSERT_TRUE(host.waitFor(prompt)) << "no prompt '" << prompt << "' in:\n" << host.received();
    host.type(typed);
  }

  std::string dir;
};

TEST_F(TerminalRun, AnsweredQuestionsGiveTheMapsOfTheSameOptions) {
  terminal::TerminalHost host(kHost, dir, {"--seed", "7"});
  answer(host, "VTC file to split: [example.vtc] ", "missing.nii.gz");
  answer(host, "(Ctrl-D cancels)", "run.nii.gz");
  answer(host, "Perform Clustering on masked data? [y/N] ", "y");
  answer(host, "Mask file [mask.msk] ", "mask.nii");
  answer(host, "Perform Event-related Averaging of time series? [y/N] ", "yes");
  answer(host, "(pre) (1 to 10) [2] ", "");  // Enter: the default
  answer(host, "(post) (1 to 20) [8] ", "30");
  answer(host, "30 is outside 1 to 20", "6");
  answer(host, "Provide a protocol file (in volume resolution): ", "events.tsv");
  answer(host, "1: up\r\n2: down\r\nYour choice (1 to 2) [2] ", "1");
  answer(host, "Perform PCA before clustering? [y/N] ", "y");
  answer(host, "2 - Based on explained variance\r\nYour choice (1 to 2) [2] ", "1");
  answer(host, "Select number of PCs to retain (1 to 9) [6] ", "4");
  answer(host, "Select number of Clusters (1 to ", "many");
  answer(host, "'many' is not a whole number", "3");
  answer(host, "Enter Name For Saving Created Cluster File: [Clustering.ica] ", "typed.nii");
  const terminal::Finished typed = host.finish();
  ASSERT_EQ(typed.status, 0) << typed.terminal;
  EXPECT_NE(typed.terminal.find("// Plugin>  Fuzzy Clustering Plugin completed!"),
            std::string::npos);

  const terminal::Finished given = terminal::runWithPipes(
      kHost, dir,
      words("--vtc run.nii.gz --mask mask.nii --events events.tsv --pre 2 --post 6 --condition 1 "
            "--pca number:4 --clusters 3 --seed 7 --out given.nii"));
  ASSERT_EQ(given.status, 0) << given.err;
  // Without a terminal nothing is asked.
  EXPECT_EQ(given.err.find("Enter takes the default"), std::string::npos) << given.err;

  const std::string typedMaps = test_files::readFile(dir + "/typed.nii");
  ASSERT_FALSE(typedMaps.empty());
  EXPECT_TRUE(typedMaps == test_files::readFile(dir + "/given.nii"));
  EXPECT_EQ(test_files::readFile(dir + "/typed_centres.tsv"),
            test_files::readFile(dir + "/given_centres.tsv"));
  // The choices recorded beside the maps are the same, but for the output names and the
  // provenance (which holds the command line and the start time).
  std::string typedChoices = test_files::readFile(dir + "/typed.json");
  std::string givenChoices = test_files::readFile(dir + "/given.json");
  nlohmann::json typedJson = nlohmann::json::parse(typedChoices);
  nlohmann::json givenJson = nlohmann::json::parse(givenChoices);
  for (nlohmann::json* choices : {&typedJson, &givenJson}) {
    ASSERT_TRUE(choices->contains("provenance"));
    choices->erase("provenance");
    choices->erase("outputs");
  }
  EXPECT_EQ(typedJson, givenJson);
}

TEST_F(TerminalRun, EndOfInputCancelsTheRunsFileDialog) {
  terminal::TerminalHost host(kHost, dir, {});
  ASSERT_TRUE(host.waitFor("VTC file to split: [example.vtc] ")) << host.received();
  host.endOfInput();
  const terminal::Finished f = host.finish();
  EXPECT_EQ(f.status, 1) << f.terminal;  // the plug-in's run ended early
  // Once the file dialog is cancelled, no later question may be put.
  EXPECT_EQ(f.terminal.find("Perform Clustering"), std::string::npos) << f.terminal;
}

// A file typed for the run that is readable but not a run is refused with its reason and
// asked again.
TEST_F(TerminalRun, AFileThatIsNotARunIsAskedAgain) {
  // The file can be read, so it passes the check for readability; the refusal comes from trying to
  // read it as a run.
  test_files::writeFile(dir + "/notes.txt", "not an image\n");
  // The options settle the clusters and the output name, leaving three yes-or-no questions, each
  // answered with Enter, which means no.
  terminal::TerminalHost host(kHost, dir, {"--seed", "7", "--clusters", "2", "--out", "m.nii"});
  answer(host, "VTC file to split: [example.vtc] ", "notes.txt");
  answer(host, "cannot read 'notes.txt'", "run.nii.gz");
  answer(host, "Perform Clustering on masked data? [y/N] ", "");
  answer(host, "Perform Event-related Averaging of time series? [y/N] ", "");
  answer(host, "Perform PCA before clustering? [y/N] ", "");
  const terminal::Finished f = host.finish();
  EXPECT_EQ(f.status, 0) << f.terminal;
  EXPECT_NE(f.terminal.find("(Ctrl-D cancels)"), std::string::npos) << f.terminal;
  EXPECT_TRUE(test_files::exists(dir + "/m.nii"));
}

// A mask typed at the terminal that does not fit the run is refused with its reason and asked
// again; the mask that fits is used.
TEST_F(TerminalRun, AMaskThatDoesNotFitIsAskedAgain) {
  std::vector<unsigned char> inside(static_cast<std::size_t>((kNx + 1) * kNy * kNz), 1);
  terminal::writeByteMask(dir + "/wide_mask.nii", kNx + 1, kNy, kNz, inside);
  terminal::TerminalHost host(
      kHost, dir, {"--vtc", "run.nii.gz", "--seed", "7", "--clusters", "2", "--out", "m.nii"});
  answer(host, "Perform Clustering on masked data? [y/N] ", "y");
  answer(host, "Mask file [mask.msk] ", "wide_mask.nii");
  answer(host, "cannot read 'wide_mask.nii': grid", "mask.nii");
  answer(host, "Perform Event-related Averaging of time series? [y/N] ", "");
  answer(host, "Perform PCA before clustering? [y/N] ", "");
  const terminal::Finished f = host.finish();
  EXPECT_EQ(f.status, 0) << f.terminal;
  EXPECT_NE(f.terminal.find("(Ctrl-D cancels)"), std::string::npos) << f.terminal;
  EXPECT_EQ(f.terminal.find("cannot load the mask"), std::string::npos) << f.terminal;
  EXPECT_EQ(nlohmann::json::parse(test_files::readFile(dir + "/m.json"))["mask_used"], true);
}

TEST_F(TerminalRun, BatchAsksNothingOnATerminal) {
  // The host does run on a pseudo-terminal here, so it is the option that keeps it silent, not the
  // lack of a terminal as in the piped run above.
  terminal::TerminalHost host(kHost, dir, {"--batch", "--vtc", "run.nii.gz", "--seed", "1"});
  const terminal::Finished f = host.finish();
  EXPECT_EQ(f.status, 0) << f.terminal;  // defaults: no mask, no averaging, no PCA, 4 clusters
  EXPECT_EQ(f.terminal.find("Enter takes the default"), std::string::npos) << f.terminal;
  EXPECT_EQ(f.terminal.find("[y/N]"), std::string::npos) << f.terminal;
  EXPECT_NE(f.terminal.find("// Plugin>  Fuzzy Clustering Plugin completed!"), std::string::npos);
}

}  // namespace
