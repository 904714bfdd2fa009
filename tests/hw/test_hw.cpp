/*
 * Checks the conversions between what the user picks or reads in a list and the values the
 * libraries work with. Row numbers and sync texts become codes and codes become rows again, with a
 * fixed fallback for input outside the tables. Slot entries and crate serials are checked as text:
 * slot numbers by a round trip, crate entries by reading a hand-built list, and the serial field
 * by writing into a record. The tests share no state and can run in any order.
 */
#include "OVIX27_Codes.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ovix;

TEST(CodeTables, RowChoicesBecomeCodes)
{
    EXPECT_EQ(ModeCode(0), 0);
    EXPECT_EQ(ModeCode(1), 32);
    EXPECT_EQ(ModeCode(2), 40);
    EXPECT_EQ(RangeCode(0), 0);
    EXPECT_EQ(RangeCode(1), 1);
    EXPECT_EQ(RangeCode(2), 2);
    EXPECT_EQ(ChannelIndex(15), 15);
    // Row set to "R (I-)", channel "5" (index 4), "+/- 0.4 V (4000 Om)".
    EXPECT_EQ(ModeCode(2), 40);
    EXPECT_EQ(ChannelIndex(4), 4);
    EXPECT_EQ(RangeCode(2), 2);
    // Out-of-table indices never leave the table.
    EXPECT_EQ(ModeCode(3), 0);
    EXPECT_EQ(RangeCode(-1), 0);
    EXPECT_EQ(ChannelIndex(16), 0);
}

// Every code back to the index that gives it; codes no item gives are the
// first item.
TEST(CodeTables, CodesBackToListIndexes)
{
    // Rows go to a code and back, so no two rows may share a code: mode row 1 gives 32, and 32
    // must give 1.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ModeIndex(ModeCode(i)), i);
        EXPECT_EQ(RangeIndex(RangeCode(i)), i);
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(ChannelItemIndex(ChannelIndex(i)), i);
    const char *syncItems[] = {"Internal", "Master", "External (Slave)"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SyncModeIndex(SyncModeCode(syncItems[i])), i);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(AutocalibrationIndex(AutocalibrationMode(i)), i);
    EXPECT_EQ(ModeIndex(7), 0);
    EXPECT_EQ(RangeIndex(3), 0);
    EXPECT_EQ(ChannelItemIndex(16), 0);
    EXPECT_EQ(ChannelItemIndex(-1), 0);
    // The sync items give 1, 2 and 4, so 3 lies within their span and still belongs to no item.
    EXPECT_EQ(SyncModeIndex(3), 0);
    EXPECT_EQ(AutocalibrationIndex(0), 0);
}

TEST(CodeTables, SyncModeByExactText)
{
    EXPECT_EQ(SyncModeCode("Internal"), 1);
    EXPECT_EQ(SyncModeCode("Master"), 2);
    EXPECT_EQ(SyncModeCode("External (Slave)"), 4);
    // Case and trailing blanks count. Text that matches no item gives 4, the code of "External
    // (Slave)", not that of the first item.
    EXPECT_EQ(SyncModeCode("internal"), 4);
    EXPECT_EQ(SyncModeCode("Master "), 4);
    EXPECT_EQ(SyncModeCode(""), 4);
}

TEST(CodeTables, ThermometerAndAutocalibration)
{
    EXPECT_EQ(ThermFeatures(true), 2);
    EXPECT_EQ(ThermFeatures(false), 0);
    EXPECT_EQ(AutocalibrationMode(0), 1);
    EXPECT_EQ(AutocalibrationMode(1), 2);
}

TEST(ModuleEntry, TextAndSlotNumberRoundTrip)
{
    for (int slot = 1; slot <= 16; ++slot) {
        std::string text = ModuleEntryText(slot);
        EXPECT_EQ(text, "Slot " + std::to_string(slot));
        EXPECT_EQ(ReadSlotNumber(text), slot);
    }
    EXPECT_EQ(ReadSlotNumber("Slot 12"), 12);
    // The whole text must match and the number must lie in 1 to 16; a trailing character refuses
    // it even after a good digit.
    EXPECT_FALSE(ReadSlotNumber(""));
    EXPECT_FALSE(ReadSlotNumber("Slot "));
    EXPECT_FALSE(ReadSlotNumber("Slot 0"));
    EXPECT_FALSE(ReadSlotNumber("Slot 17"));
    EXPECT_FALSE(ReadSlotNumber("Slot 3x"));
    EXPECT_FALSE(ReadSlotNumber("Slot -3"));
}

TEST(CrateList, EntriesAreReadWithinTheirSixteenBytes)
{
    CrateList list;
    // Entry n starts at byte 16 * n. Blanks everywhere make the entries not written below read as
    // no crate, as entry 15 shows.
    list.fill(' ');
    std::memcpy(&list[0], "A1\0", 3);
    list[16] = '\0';                                    // zero-first: an empty crate serial
    std::memcpy(&list[32], "ABCDEFGHIJKLMNO\0", 16);     // 15 characters and the zero byte
    std::memset(&list[48], 'Z', 16);                     // no zero byte at all
    std::memcpy(&list[64], " X\0", 3);                   // space-first: no crate

    EXPECT_EQ(ReadCrateEntry(list, 0), std::string("A1"));
    // An empty serial is still an entry, unlike the missing result for entry 4.
    EXPECT_EQ(ReadCrateEntry(list, 1), std::string());
    EXPECT_EQ(ReadCrateEntry(list, 2), std::string("ABCDEFGHIJKLMNO"));
    // With no zero byte the read stops at 15 characters, so it cannot run into entry 4.
    EXPECT_EQ(ReadCrateEntry(list, 3), std::string(15, 'Z'));
    EXPECT_FALSE(ReadCrateEntry(list, 4));
    EXPECT_FALSE(ReadCrateEntry(list, 15));
    EXPECT_FALSE(ReadCrateEntry(list, 16));
}

TEST(CrateList, SerialFieldTakesAtMostFifteenCharacters)
{
    CrateConnection conn;
    // The fill leaves no zero byte in the record, so the terminator must come from the write, and
    // Options reads 0x5555 until something spills into it.
    std::memset(&conn, 0x55, sizeof conn);
    WriteCrateSerial(conn, "ABCDEFGHIJKLMNO");
    EXPECT_STREQ(conn.Serial, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(conn.Options, 0x5555);  // the neighbour is untouched

    WriteCrateSerial(conn, std::string(40, 'Q'));
    EXPECT_EQ(std::string(conn.Serial), std::string(15, 'Q'));
    EXPECT_EQ(conn.Options, 0x5555);
}
