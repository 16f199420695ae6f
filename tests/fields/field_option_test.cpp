// The stand-in server's --field option: a field is answered by its id, the
// library's field table giving the command, so that SettingsControl of that
// field reads the text back; ids it cannot answer stop the program at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "settings_client/settings_client.h"
#include "settings_server/stand_in_server.h"

namespace fields_test {
namespace {

struct FieldCase {
    const char* option;  // the --field argument
    uint32_t field_id;   // what SettingsControl asks for
    const char* expected;
};

// Field 2 (the NTP server name, command 3), the same field given in hex, and
// field 0x27, whose command (497) does not follow its id.
TEST(SettingsServerFieldOption, SettingsControlReadsTheFieldsText) {
    const std::vector<FieldCase> cases = {
        {"2=ntp.example.net", 2, "ntp.example.net"},
        {"0x2=pool.example.org", 2, "pool.example.org"},
        {"0x27=camera-7", 0x27, "camera-7"},  // command 497
    };
    for (const FieldCase& field_case : cases) {
        SCOPED_TRACE(field_case.option);
        stand_in::StandInProcess server;
        ASSERT_TRUE(server.Start({"--field", field_case.option}));
        ASSERT_EQ(SettingsClientInit(7), 0);
        char text[256] = {};
        const int32_t copied = SettingsControl(field_case.field_id, text, sizeof text - 1);
        EXPECT_EQ(copied, static_cast<int32_t>(std::string(field_case.expected).size()));
        EXPECT_STREQ(text, field_case.expected);
        SettingsClientExit();
        const int status = server.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

// An id outside the table, one beyond 32 bits, a field reached by index
// through a shared entry (0x1135, SettingsIndexedWrite),
// and malformed forms: the program ends with status 2 and never serves.
TEST(SettingsServerFieldOption, FieldsItCannotAnswerStopTheProgram) {
    for (const char* option :
         {"0x42=text", "0x1135=text", "4294967296=text", "2", "=text", "0x=text", "-1=x"}) {
        SCOPED_TRACE(option);
        stand_in::StandInProcess server;
        EXPECT_FALSE(server.Start({"--field", option}, std::chrono::seconds(5)));
    }
}

}  // namespace
}  // namespace fields_test
