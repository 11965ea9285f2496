// The rule for the ALSA device names a setup line may open without ALSA listing them: plain
// card and device arguments pass; anything a plugin could read as a file, a command or a
// definition of its own does not.
#include <gtest/gtest.h>

#include <string>

#include "platform/alsa/alsa_names.h"

namespace earshot {
namespace {

TEST(AlsaNames, OnlyPlainNamesPass) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"default", true},
      {"sysdefault", true},
      {"sysdefault:CARD=PCH", true},
      {"hw:0", true},
      {"hw:1,0", true},
      {"hw:1,0,0", true},
      {"hw:CARD=PCH,DEV=0", true},
      {"hw:CARD=U0x46d0x825,DEV=0,SUBDEV=1", true},
      {"plughw:1", true},
      {"plughw:CARD=Generic-1,DEV=2", true},
      // Not one of the plain forms.
      {"", false},
      {"Default", false},
      {"default:1", false},
      {"hw", false},
      {"hw:", false},
      {"hw:,0", false},
      {"hw:1,", false},
      {"hw:1,0,0,0", false},
      {"hw:CARD=", false},
      {"hw:card=PCH", false},
      {"hw:FILE=x", false},
      {"dsnoop:CARD=PCH,DEV=0", false},
      {"pulse", false},
      {"null", false},
      // What a plugin writes, runs or defines.
      {"file:/tmp/victim,raw", false},
      {"file:'|touch /tmp/mark'", false},
      {"plug:file:/tmp/victim", false},
      {"plughw:1,file:/tmp/victim", false},
      {"hw:1 file:/tmp/victim", false},
      {"hw:\"/tmp/victim\"", false},
      {"hw:CARD=/dev/snd/x", false},
      {"hw:$HOME", false},
      {"hw:{type file}", false},
      {"{ type file file \"/tmp/victim\" slave.pcm null }", false},
      {"plughw:{type file slave.pcm null file /tmp/victim}", false},
      {"hw:1\n", false},
      {std::string("hw:1\0file", 9), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPlainAlsaName(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace earshot
