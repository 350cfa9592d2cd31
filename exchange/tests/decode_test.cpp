/*
 * Tests decoding, program reading and disassembly together. Documented words and exhaustive field
 * sweeps check that decode_word and encode_instruction are inverses and that every timed kind
 * advances time. Multicast plans on the 1472-tile topology, finished into programs, check that
 * read_program finds exactly one send and one receive with the planned counts, addresses and
 * cycles. Hand-built programs check the defect texts, the short receive layout's limit of 51
 * words, the exact disassembly text and the scaling of operands.
 */
#include "zarn_exchange/decode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zarn_exchange/disassembly.h"
#include "zarn_exchange/instruction_words.h"
#include "zarn_exchange/multicast.h"
#include "zarn_exchange/row_program.h"
#include "zarn_exchange/topology.h"

namespace zarn_exchange {
namespace {

using I = Instruction;

// Each case is checked both ways, so every word listed must be canonical: decoding and then
// encoding it gives the same word.
TEST(DecodeWord, DocumentedWordsDecodeToTheirFields) {
  struct Case {
    std::uint32_t word;
    Instruction expected;
  };
  const std::vector<Case> cases{
      {0x40A00000, {I::Delay{0}}},
      {0x40A7FFFF, {I::Delay{0x7FFFF}}},
      {0x60080000, {I::PicDelay{1, 0, 0}}},
      {0x60014000, {I::PicDelay{0, 0, 0x14000}}},
      {0x6400C000, {I::XpicDelay{3, 0, 0}}},
      {0x64000640, {I::XpicDelay{0, 0, 1600}}},
      {0x64002000, {I::XpicDelay{0, 1, 0}}},
      {0x78600003, {I::Send{3, 3, 0}}},
      {0x7FFFFFFF, {I::Send{63, 7, 0x3FFFF}}},
      {0x70000003, {I::SendOff{0, 3, 0}}},
      {0x766FC003, {I::SendOff{4083, 3, 0}}},
      {0x41800003, {I::RowEntry{}}},
      {0x43A00000, {I::RowReturn{}}},
      {0x00000000, {I::Zero{}}},
      {0x40C00000, {I::Unknown{0x40C00000}}},  // the idle row's first word
      {0x70100000, {I::Unknown{0x70100000}}},  // a send-off with bit 20 set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    EXPECT_EQ(decode_word(c.word), c.expected);
    EXPECT_EQ(encode_instruction(c.expected), c.word);
  }
}

// The fixed seed makes the random fields the same on every run.
TEST(DecodeWord, RoundTripsOverTheFieldRangesAndRandomWords) {
  // Every value of every field of up to 19 bits, with the other fields random.
  std::mt19937 random(5);
  // Every decoded word must encode back to itself, and each of the five kinds that carry a delay
  // or a send must advance time in instruction_advance.
  auto expect_round_trip = [](std::uint32_t word) {
    const Instruction decoded = decode_word(word);
    ASSERT_EQ(encode_instruction(decoded), word) << std::hex << word;
    // The decoded kind agrees with the word's event advance.
    const bool timed = std::holds_alternative<I::Delay>(decoded.value) ||
                       std::holds_alternative<I::PicDelay>(decoded.value) ||
                       std::holds_alternative<I::XpicDelay>(decoded.value) ||
                       std::holds_alternative<I::Send>(decoded.value) || std::holds_alternative<I::SendOff>(decoded.value);
    if (timed) {
      ASSERT_GT(instruction_advance(word), 0u) << std::hex << word;
    }
  };
  // v sweeps all 2^19 values. In each call one field comes from v, shifted right where the field
  // is narrower, and the other fields are random.
  for (std::uint32_t v = 0; v < (1u << 19); ++v) {
    expect_round_trip(delay(v));
    expect_round_trip(delay_pic(v >> 11, v & 1, static_cast<std::uint32_t>(random())));
    expect_round_trip(delay_pic(static_cast<std::uint32_t>(random()), v >> 18, v));
    expect_round_trip(delay_xpic(v >> 7, v & 1, static_cast<std::uint32_t>(random())));
    expect_round_trip(delay_xpic(static_cast<std::uint32_t>(random()), v >> 18, v));
    expect_round_trip(send_off(v >> 7, v, static_cast<std::uint32_t>(random())));
    expect_round_trip(send_off(static_cast<std::uint32_t>(random()), v >> 16, v));
    // encode_send's result is unwrapped with value(); the random base word is masked to 18 bits
    // and the random count to 6 bits.
    expect_round_trip(encode_send(v >> 13, v & 7, static_cast<std::uint32_t>(random()) & 0x3FFFF).value());
    expect_round_trip(encode_send(static_cast<std::uint32_t>(random()) & 63, v >> 16, v & 0x3FFFF).value());
  }
  // Any 32-bit word must round-trip, because words of no known kind keep their bits in Unknown.
  for (int i = 0; i < (1 << 20); ++i) expect_round_trip(static_cast<std::uint32_t>(random()));
}

// Builds one finished program from scheduled rows; each append and the final finish(horizon) must
// succeed.
std::vector<std::uint32_t> finished(const std::vector<ExchangeRow>& rows, std::uint32_t horizon) {
  PlanProgramBuilder builder;
  for (const ExchangeRow& row : rows) EXPECT_TRUE(builder.append_scheduled_row(row).has_value());
  return std::move(builder).finish(horizon).value();
}

TEST(ReadProgram, FindsTheSendsAndReceivesOfMulticastRowsOfEveryCountLayout) {
  const Topology topology = Topology::k1472();
  // Receivers 1 (p2, row 0) and 736 (p1411... its row differs) exercise the row-dependent address delay.
  for (const std::uint32_t count : {1u, 16u, 51u, 52u, 53u, 64u, 65u, 300u, 4148u}) {
    for (const std::uint16_t receiver : {std::uint16_t{1}, std::uint16_t{736}}) {
      SCOPED_TRACE(testing::Message() << "count " << count << " receiver " << receiver);
      const std::vector<std::uint16_t> receivers{receiver};
      // A multicast of `count` words from logical tile 0 to one receiver. Both programs' addresses
      // are then patched to known values so that the addresses read back can be compared.
      auto plan = topology.multicast(0, receivers, count, 0).value();
      ASSERT_TRUE(patch_sender_address(plan.sender, 0x62000).has_value());
      ASSERT_TRUE(patch_multicast_receiver_address(plan.receivers[0], 0x50400).has_value());
      // Both programs are finished to the later of their two event spans, so the sender's program
      // lasts exactly the horizon.
      const std::uint32_t horizon = std::max(plan_event_cycles(plan.sender).value(), plan_event_cycles(plan.receivers[0]).value());

      const ProgramEvents sender = read_program(finished({plan.sender}, horizon), topology.physical(0).value());
      EXPECT_EQ(sender.defects, std::vector<ProgramDefect>{});
      ASSERT_EQ(sender.sends.size(), 1u);
      EXPECT_EQ(sender.sends[0].count, count);
      EXPECT_EQ(sender.sends[0].byte_address, 0x62000u);
      EXPECT_EQ(sender.cycles, horizon);

      const std::uint32_t physical = topology.physical(receiver).value();
      const ProgramEvents events = read_program(finished({plan.receivers[0]}, horizon), physical);
      EXPECT_EQ(events.defects, std::vector<ProgramDefect>{});
      ASSERT_EQ(events.receives.size(), 1u);
      EXPECT_EQ(events.receives[0].count, count);
      EXPECT_EQ(events.receives[0].byte_address, 0x50400u);
      EXPECT_EQ(events.receives[0].source_physical, 0u);
      // The receive cycle is the send cycle shifted by time_to_mux between the two physical tiles;
      // both sides are compared as signed 64-bit values.
      EXPECT_EQ(static_cast<std::int64_t>(events.receives[0].cycle),
                static_cast<std::int64_t>(sender.sends[0].cycle) + time_to_mux(0, physical));
    }
  }
}

TEST(ReadProgram, NamesWordsThatDoNotBelong) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> program;
    std::string defect;
  };
  // Each program is read as physical tile 2, whose phase is 0. In the wrong-closing-delay case the
  // count field 3 means 4 words and address delay 47 matches 51 - 4, so only the closing delay 9
  // differs from the expected 4 + 4 = 8.
  const std::vector<Case> cases{
      {"empty", {}, "program is empty: expected an entry word and a return word"},
      {"no entry", {0x40A00000, 0x43A00000}, "first word is not the entry word"},
      {"no return", {0x41800003, 0x40A00000}, "last word is not the return word"},
      {"second entry", {0x41800003, 0x41800003, 0x43A00000}, "entry word inside the program"},
      {"zero inside", {0x41800003, 0, 0x43A00000}, "zero word inside the program"},
      {"unknown", {0x41800003, 0x40C00000, 0x43A00000}, "word of no known kind"},
      {"send in another direction", {0x41800003, 0x78600002, 0x43A00000}, "send direction is not 3"},
      {"lone send-off", {0x41800003, 0x70000003, 0x43A00000}, "send-off word without a 64-word send before it"},
      {"receive cut short", {0x41800003, 0x6400C000, 0x43A00000},
       "receive cut short: expected the count, address and closing delay words"},
      {"receive with a wrong closing delay", {0x41800003, 0x6400C000, 0x6400C640, 0x61794000, 0x40A00009, 0x43A00000},
       "receive closing delay does not match the count"},
  };
  // A case passes when its defect text is among those found; other defects may also appear.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramEvents events = read_program(c.program, 2);
    bool found = false;
    for (const ProgramDefect& defect : events.defects) found = found || defect.what == c.defect;
    EXPECT_TRUE(found);
  }
}

TEST(ReadProgram, AShortFormReceiveTakesAtMost51Words) {
  // The count word, then the address word, on physical tile 64 (its row's receive phase is 2): the
  // address word's delay is 51 + 2 - count, the closing delay count + 4. Words of 51 pass; 52 words
  // in this form, with the delays made to match, are a defect (52 takes the address word first).
  const std::uint32_t physical = 64;
  // Builds entry, source, count, address, closing delay and return for `count` words, starting
  // from documented words and changing only the count field and the address delay.
  const auto receive = [&](std::uint32_t count) {
    auto count_word = std::get<Instruction::XpicDelay>(decode_word(0x6400C640).value);
    count_word.a = count - 1;
    auto address_word = std::get<Instruction::PicDelay>(decode_word(0x61794000).value);
    address_word.a = 51 + 2 - count;
    return std::vector<std::uint32_t>{0x41800003,
                                      0x6400C000,
                                      encode_instruction(Instruction{count_word}),
                                      encode_instruction(Instruction{address_word}),
                                      encode_instruction(Instruction{Instruction::Delay{count + 4}}),
                                      0x43A00000};
  };
  // 51 words need address delay 51 + 2 - 51 = 2 and closing delay 55, and read with no defect.
  const ProgramEvents fifty_one = read_program(receive(51), physical);
  EXPECT_EQ(fifty_one.defects, std::vector<ProgramDefect>{});
  ASSERT_EQ(fifty_one.receives.size(), 1u);
  EXPECT_EQ(fifty_one.receives[0].count, 51u);
  // 52 words need delays 1 and 56, which both match, so the only defect is the count above 51 in
  // this layout, reported on the address word.
  const ProgramEvents fifty_two = read_program(receive(52), physical);
  ASSERT_EQ(fifty_two.defects.size(), 1u);
  EXPECT_EQ(fifty_two.defects[0].what, "receive address word's delay does not match the count and the tile's row");
}

// The sender's delay 27 waits 28 cycles, send field 15 gives 16 words over cycles 28 to 44, and
// the program ends at 74. The receiver runs on physical tile 2 (phase 0): 16 words need address
// delay 51 - 16 = 35 and closing delay 20, and the receive cycle is the source word's last cycle,
// 0.
TEST(Disassembly, ShowsCyclesOperandsAndEffects) {
  // The two programs of a 64-byte transfer from tile 0 to tile 1 (send at cycle 28 from 0x62000,
  // receive into 0x52000), lasting 74 cycles.
  const PhysicalTileNames names = PhysicalTileNames::of(Topology::k1472());
  const std::vector<std::uint32_t> sender{0x41800003, 0x40A0001B, 0x79EC4003, 0x40A0001D, 0x43A00000};
  const std::vector<std::uint32_t> receiver{0x41800003, 0x64000000, 0x6403C640, 0x61194800, 0x40A00014, 0x43A00000};
  EXPECT_EQ(format_disassembly(disassemble_program(sender, 0, names)),
            " word   start     end  hex       instruction                    ; effect\n"
            "    0       0       0  41800003  entry                          ; enter the exchange program\n"
            "    1       0      28  40a0001b  delay 27                       ; wait 28 cycles\n"
            "    2      28      44  79ec4003  send 15, 3, 0x62000            ; send 16 words from 0x62000 at cycle 28\n"
            "    3      44      74  40a0001d  delay 29                       ; wait 30 cycles\n"
            "    4      74      74  43a00000  return                         ; leave the exchange program\n");
  EXPECT_EQ(format_disassembly(disassemble_program(receiver, 2, names), false),
            "    0       0       0  41800003  entry                          ; enter the exchange program\n"
            "    1       0       1  64000000  xpic 0, 0, p0=t0               ; receive 16 words from p0=t0 into 0x52000 at cycle 0\n"
            "    2       1      17  6403c640  xpic 15, 0, 1600               ; receive count; wait 16 cycles\n"
            "    3      17      53  61194800  pic 35, 0, 0x14800             ; receive address 0x52000; wait 36 cycles\n"
            "    4      53      74  40a00014  delay 20                       ; wait 21 cycles\n"
            "    5      74      74  43a00000  return                         ; leave the exchange program\n");
  // Physical tile 66 carries logical tile 3 in this topology; 5000 carries none.
  EXPECT_EQ(names.name(66), "p66=t3");
  EXPECT_EQ(names.name(5000), "p5000");
  // Numbers wider than their columns and an instruction longer than its 30 take the room they need.
  const std::vector<DisassemblyLine> wide{
      {123456, 12345678, 123456789, 0xA, "send", "63, 3, 0x7fffc, and some more", "effect"},
      {7, 0, 18446744073709551615ull, 0xFFFFFFFF, "return", "", ""}};
  EXPECT_EQ(format_disassembly(wide, false),
            "123456 12345678 123456789  0000000a  send 63, 3, 0x7fffc, and some more ; effect\n"
            "    7       0 18446744073709551615  ffffffff  return                         ; \n");
}

TEST(Disassembly, ScalesEachWordKindsOperandsAsItsFieldsMean) {
  // Every field at the top of its width: a send's word address is shown as the byte address it
  // reads (times 4); a receive address word's field, delays and counts are shown as they stand.
  const PhysicalTileNames names = PhysicalTileNames::of(Topology::k1472());
  struct Case {
    Instruction instruction;
    std::string operands;
  };
  const Case cases[] = {
      {{Instruction::Delay{0x7FFFF}}, "524287"},
      {{Instruction::PicDelay{0x7F, 1, 0x3FFFF}}, "127, 1, 0x3ffff"},
      {{Instruction::XpicDelay{0xFFF, 1, 66}}, "4095, 1, p66=t3"},
      {{Instruction::XpicDelay{0xFFF, 0, XPIC_COUNT_MARKER}}, "4095, 0, 1600"},
      {{Instruction::XpicDelay{0, 0, 8191}}, "0, 0, p8191"},
      {{Instruction::Send{0x3F, 7, 0x3FFFF}}, "63, 7, 0xffffc"},
      {{Instruction::Send{0, 0, 1}}, "0, 0, 0x4"},
      {{Instruction::SendOff{0xFFF, 7, 0x7FF}}, "4095, 7, 0x1ffc"},
      {{Instruction::SendOff{0, 0, 1}}, "0, 0, 0x4"},
      {{Instruction::RowEntry{}}, ""},
      {{Instruction::RowReturn{}}, ""},
      {{Instruction::Zero{}}, ""},
      {{Instruction::Unknown{0x12345678}}, "0x12345678"},
  };
  for (const Case& c : cases) {
    const std::uint32_t word = encode_instruction(c.instruction);
    SCOPED_TRACE(testing::Message() << std::hex << word);
    // Each case must be canonical, so the operands shown come from exactly these fields.
    ASSERT_EQ(decode_word(word), c.instruction);
    // Wrapping the word between entry and return places it in the body, so it gets its own line.
    const std::vector<std::uint32_t> program{EXCHANGE_ROW_ENTRY, word, EXCHANGE_ROW_RETURN};
    const auto lines = disassemble_program(program, 0, names);
    ASSERT_EQ(lines.size(), 3u);
    const auto& line = std::holds_alternative<Instruction::RowEntry>(c.instruction.value) ? lines[0] : lines[1];
    EXPECT_EQ(line.operands, c.operands);
  }
}

}  // namespace
}  // namespace zarn_exchange
