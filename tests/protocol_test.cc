/*
 * Checks the JSON text of the events sent to hosts: each builder makes an Event, encodeEvent turns
 * it into a line, and the result is compared with the exact text. A change in key order, number
 * format or spelling therefore fails here even where the JSON would mean the same. The expected
 * lines carry no newline at the end.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

namespace earshot {
namespace {

// Each builder gives the line hosts have always read, byte for byte: the key order follows from
// how each event's map is made.
TEST(ProtocolTest, EachBuilderGivesItsLine) {
  struct Case {
    Event event;
    std::string line;
  };
  // A final without word and alternative lists leaves both keys out, while empty lists are written
  // as []. Confidence has three decimals, so 0.5 becomes 0.500. A server device that is no monitor
  // has no "monitor" key, whereas "default" is written even when false. Neighbouring raw strings
  // join without a break, so the split lines are one line of JSON.
  const Case cases[] = {
      {protocol::listening(), R"({"type":"listening"})"},
      {protocol::partial("schedule a"), R"({"text":"schedule a","type":"partial"})"},
      {protocol::final("Hi.", 5230), R"({"at":5230,"text":"Hi.","type":"final"})"},
      {protocol::final("Hi.", 5, {protocol::word("hi", 1, 2, 0.5)},
                       {protocol::alternative("Hey.")}),
       R"({"alternatives":[{"text":"Hey."}],"words":[{"confidence":0.500,"end":2,"start":1,)"
       R"("text":"hi"}],"at":5,"text":"Hi.","type":"final"})"},
      {protocol::final("Hi.", 5, {}, {}),
       R"({"alternatives":[],"words":[],"at":5,"text":"Hi.","type":"final"})"},
      {protocol::microphone(MicrophoneState::lost), R"({"state":"lost","type":"microphone"})"},
      {protocol::microphone(MicrophoneState::restored),
       R"({"state":"restored","type":"microphone"})"},
      {protocol::microphone(MicrophoneState::silent), R"({"state":"silent","type":"microphone"})"},
      {protocol::error(ErrorCode::noRecognizer), R"({"code":"no_recognizer","type":"error"})"},
      {protocol::error(ErrorCode::noMicrophone), R"({"code":"no_microphone","type":"error"})"},
      {protocol::error(ErrorCode::microphoneBusy), R"({"code":"microphone_busy","type":"error"})"},
      {protocol::microphoneDenied(), R"({"what":"microphone","type":"denied"})"},
      {protocol::ended(), R"({"type":"ended"})"},
      {protocol::serverDevice("mic", "USB Mic", true, false),
       R"({"default":true,"description":"USB Mic","name":"mic","type":"device"})"},
      {protocol::serverDevice("mon", "Monitor", false, true),
       R"({"monitor":true,"default":false,"description":"Monitor","name":"mon","type":"device"})"},
      {protocol::alsaDevice("default", "Default", true),
       R"({"default":true,"description":"Default","alsa":true,"name":"default","type":"device"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeEvent(c.event), c.line);
}

}  // namespace
}  // namespace earshot
