/*
 * Runs a table of requested codes through runLanguage() and compares both the code chosen and the
 * whole text of the problem, so a change to the wording of that message has to be made here too.
 */
#include "recognition/engine_loader.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace earshot {
namespace {

// A run's language on a multilingual model and on one of English alone: a code the model does
// not hear gives English and one problem naming the model.
TEST(RunLanguageTest, TheModelsLanguagesOrEnglish) {
  const std::set<std::string> multilingual = {"de", "en", "fr"};
  // The empty set stands for a model of English alone: on it "auto" gives "en" with no problem,
  // while on the multilingual set "auto" stays "auto".
  const std::set<std::string> englishAlone;
  const std::string unknown = "which knows no such language; English (\"en\") is used";
  const std::string english = "which hears English alone; English (\"en\") is used";
  struct Case {
    std::string requested;
    // Points at one of the two sets above, which the rows share; never null, since the loop
    // dereferences it unchecked.
    const std::set<std::string>* languages;
    std::string model;
    std::string code;
    std::string problem;
  } cases[] = {
      {"fr", &multilingual, "openai/whisper-tiny", "fr", ""},
      {"en", &multilingual, "openai/whisper-tiny", "en", ""},
      {"auto", &multilingual, "openai/whisper-tiny", "auto", ""},
      {"xx", &multilingual, "openai/whisper-tiny", "en",
       "\"language\":\"xx\" means nothing to openai/whisper-tiny, " + unknown},
      {"en", &englishAlone, "openai/whisper-base.en", "en", ""},
      {"auto", &englishAlone, "openai/whisper-base.en", "en", ""},
      {"fr", &englishAlone, "openai/whisper-base.en", "en",
       "\"language\":\"fr\" means nothing to openai/whisper-base.en, " + english},
      {"de", &englishAlone, "pocketsphinx", "en",
       "\"language\":\"de\" means nothing to pocketsphinx, " + english},
  };
  for (const Case& c : cases) {
    RunLanguage language = runLanguage(c.requested, *c.languages, c.model);
    // A mismatch does not stop the loop, so the message names the row it came from.
    EXPECT_EQ(language.code, c.code) << c.requested << " on " << c.model;
    EXPECT_EQ(language.problem, c.problem) << c.requested << " on " << c.model;
  }
}

}  // namespace
}  // namespace earshot
