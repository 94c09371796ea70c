// The review of setups before anything is sent, in-process: a plan file
// read, its rows matched to the readers of a view, each row's changes and
// refusals, the plan's own clashes, and the result file.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup_batch.h"
#include "values.h"
#include "view.h"

namespace kalmo::host {
namespace {

_KALMO_READER_ITEM Answer(uint32_t id, const char* ip, const char* via, const char* mac,
                          bool wlan = false, const char* name = "") {
    _KALMO_READER_ITEM r;
    std::memset(&r, 0, sizeof r);
    r.deviceId = id;
    r.readerType = 1;
    _KALMO_INTERFACE_BLOCK& block = wlan ? r.wlan : r.lan;
    (wlan ? r.hasWlan : r.hasLan) = 1;
    block.hasIpv4 = 1;
    SetFieldText(block.macAddress, mac);
    SetFieldText(block.ipv4.ipAddress, ip);
    SetFieldText(block.ipv4.subnetMask, "255.255.255.0");
    std::string gateway(ip);
    gateway = gateway.substr(0, gateway.rfind('.')) + ".1";
    SetFieldText(block.ipv4.gatewayAddress, gateway);
    SetFieldText(block.ipv4.interfaceAddress, via);
    block.ipv4.portNumber = 50000;
    block.ipv4.state = static_cast<uint8_t>(KALMO_STATE_ENABLED);
    block.ipv4.fieldMask = 0x7F;
    SetFieldText(block.ipv4.text1, name);
    return r;
}

// Network 0 (10.77.0.1): readers 1001, 1002; reader 7 on both networks as
// two readers (two MACs, two addresses); reader 8 heard on both networks as
// the one reader it is. Network 1: reader 7's twin, WLAN-only reader 3001.
class SetupBatch : public ::testing::Test {
protected:
    void SetUp() override {
        for (const _KALMO_READER_ITEM& r : {
                 Answer(1001, "10.77.0.10", "10.77.0.1", "02:00:00:00:03:E9", false, "door-0"),
                 Answer(1002, "10.77.0.11", "10.77.0.1", "02:00:00:00:03:EA"),
                 Answer(7, "10.77.0.20", "10.77.0.1", "02:00:00:00:07:00"),
                 Answer(7, "10.77.1.20", "10.77.1.1", "02:00:00:00:07:01"),
                 Answer(8, "10.77.0.30", "10.77.0.1", "02:00:00:00:08:00"),
                 Answer(8, "10.77.0.30", "10.77.1.1", "02:00:00:00:08:00"),
                 Answer(3001, "10.77.1.40", "10.77.1.1", "06:00:00:00:0B:B9", true),
             }) {
            view_.Apply(SightingOf(KALMO_EVENT_NEW, r.hasLan ? KALMO_PORT_LAN_IPV4 : KALMO_PORT_WLAN_IPV4, r));
        }
    }

    std::vector<PlanRowReview> Review(const std::string& text) {
        plan_ = ParsePlan(text);
        EXPECT_TRUE(plan_.errors.empty()) << text << "\n" << plan_.errors.front();
        return ReviewPlan(plan_, view_, hosts_);
    }

    ReaderView view_;
    HostAddresses hosts_{{"kalmo0a", "10.77.0.1"}, {"kalmo1a", "10.77.1.1"}};
    Plan plan_;
};

std::string All(const std::vector<std::string>& reasons) {
    std::string out;
    for (const std::string& r : reasons) out += r + "\n";
    return out;
}

TEST(SetupBatchFile, FaultsOfTheFileItselfAreNamedWithTheirLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"", "the plan is empty"},
        {"\n\n", "the plan is empty"},
        {"device-id\n", "the plan has no rows, only its heading"},
        {"device-id,colour,size\n1,red,2\n", "line 1: unknown columns 'colour', 'size' (a plan has device-id"},
        {"ip,mask\n10.77.0.5,255.255.255.0\n", "line 1: the heading names neither device-id nor mac"},
        {"device-id,Device-ID\n1,1\n", "line 1: column device-id is given twice"},
        {"device-id,ip\n1001\n", "line 2: 1 cells, but the heading has 2"},
        {"device-id,ip\n1001,10.77.0.5,x\n", "line 2: 3 cells, but the heading has 2"},
        {"device-id,name\n1001,\"front\n", "line 2: a quoted cell is not closed"},
        {"device-id,name\n1001,\"front\"door\n", "line 2: text after the closing quote of a cell"},
        {"device-id,name\n1001,fr\"ont\n", "line 2: a quote inside a cell that does not start with one"},
        {"device-id,ip\n10O1,10.77.0.5\n", "line 2: device-id: '10O1' is not a device id"},
        {"device-id,ip\n4294967296,10.77.0.5\n", "line 2: device-id: '4294967296' is not a device id"},
        {"mac,ip\n02-00-00,10.77.0.5\n", "line 2: mac: '02-00-00' is not a MAC address"},
        {"device-id,port-type\n1001,ethernet\n", "line 2: port-type: 'ethernet' is not lan, wlan or auto"},
        {"device-id,mac,ip\n,,10.77.0.5\n", "line 2: neither device-id nor mac given"},
        // The line of a row after a cell that spans two lines.
        {"device-id,name\n1001,\"a\nb\"\nx,c\n", "line 4: device-id: 'x' is not a device id"},
    };
    for (const Case& c : cases) {
        Plan plan = ParsePlan(c.text);
        ASSERT_FALSE(plan.errors.empty()) << c.text;
        EXPECT_NE(All(plan.errors).find(c.error), std::string::npos) << c.text << "\n" << All(plan.errors);
    }
}

TEST(SetupBatchFile, ARowTakesItsCellsAsGivenAndLeavesEmptyOnesOut) {
    Plan plan = ParsePlan(
        "\xEF\xBB\xBF" " Device-ID ,MAC,Port-Type,IP,mask,gateway,port,dhcp,enable,NAME\r\n"
        "1001,,LAN,10.77.0.50,,,,,,\"front, \"\"main\"\"\ndoor\"\r\n"
        ",02:00:00:00:03:ea,wlan-ipv4,,,,4001,on,off,\r\n"
        "\r\n");
    ASSERT_TRUE(plan.errors.empty()) << All(plan.errors);
    ASSERT_EQ(plan.rows.size(), 2u);
    EXPECT_EQ(plan.headings.front(), " Device-ID ");
    const PlanRow& a = plan.rows[0];
    EXPECT_EQ(a.line, 2u);
    EXPECT_EQ(a.deviceId, 1001u);
    EXPECT_EQ(a.portType, "lan");
    EXPECT_EQ(a.request.ip, "10.77.0.50");
    EXPECT_FALSE(a.request.mask || a.request.gateway || a.request.port || a.request.dhcp);
    EXPECT_EQ(a.request.name, "front, \"main\"\ndoor");
    const PlanRow& b = plan.rows[1];
    EXPECT_EQ(b.line, 4u) << "the quoted line break counts";
    EXPECT_FALSE(b.deviceId);
    EXPECT_EQ(b.mac, "02:00:00:00:03:EA");
    EXPECT_EQ(b.portType, "wlan");
    EXPECT_EQ(b.request.port, "4001");
    EXPECT_EQ(b.request.dhcp, "on");
    EXPECT_EQ(b.request.enable, "off");
    EXPECT_FALSE(b.request.name);
    EXPECT_EQ(b.Describe(), "reader 02:00:00:00:03:EA");
}

TEST_F(SetupBatch, EveryRowIsJudgedWithTheToolsChecks) {
    struct Case {
        std::string plan;         // heading and one row
        bool force;
        SetupState verdict;
        std::string reason;       // in refused, needsForce or missing; "" for none
    };
    const std::string longName(256, 'x');
    const std::vector<Case> cases{
        {"device-id,ip\n1001,10.77.0.50", false, SetupState::Sending, ""},
        {"device-id,ip\n1001,10.77.0.10", false, SetupState::Unchanged, ""},
        {"device-id,name\n1001,door-0", false, SetupState::Unchanged, ""},
        {"device-id,mac\n1001,", false, SetupState::Unchanged, ""},
        {"device-id,ip\n1001,10.77.0.256", false, SetupState::Refused, "ip: '10.77.0.256' is not an IPv4 address"},
        {"device-id,mask\n1001,0.0.0.0", true, SetupState::Refused, "mask: 0.0.0.0 would put every address"},
        {"device-id,mask\n1001,255.255.0.255", true, SetupState::Refused, "is not a subnet mask"},
        {"device-id,ip\n1001,224.0.36.50", true, SetupState::Refused, "cannot be a reader's address"},
        {"device-id,ip\n1001,10.77.0.1", true, SetupState::Refused, "ip: 10.77.0.1 is this host's own address (kalmo0a)"},
        {"device-id,ip\n1001,10.77.0.255", true, SetupState::Refused, "is the network or broadcast address of 10.77.0.0/24"},
        {"device-id,ip\n1001,10.77.2.50", true, SetupState::Refused,
         "gateway 10.77.0.1 lies outside the reader's subnet 10.77.2.0/24; give gateway as well"},
        {"device-id,name\n1001," + longName, true, SetupState::Refused, "name: 256 bytes"},
        {"device-id,name\n1001,a\x1b[2Jb", true, SetupState::Refused, "name: control characters"},
        {"device-id,port\n1001,0", true, SetupState::Refused, "port: '0' is not a port number"},
        {"device-id,dhcp\n1001,maybe", true, SetupState::Refused, "dhcp: 'maybe' is neither on nor off"},
        // Seldom right: only with force.
        {"device-id,mask\n1001,255.255.255.255", false, SetupState::Refused, "mask: 255.255.255.255 leaves the reader no neighbour"},
        {"device-id,mask,dhcp\n1001,255.255.255.255,on", true, SetupState::Sending, "leaves the reader no neighbour"},
        {"device-id,ip\n1001,10.77.0.11", false, SetupState::Refused, "ip: 10.77.0.11 is the address of reader 1002 (via 10.77.0.1)"},
        {"device-id,ip\n1001,10.77.0.11", true, SetupState::Sending, "is the address of reader 1002"},
        // Which reader a row means.
        {"device-id,ip\n1099,10.77.0.60", false, SetupState::Missing, "reader 1099 not found"},
        {"device-id,ip\n1099,10.77.0.600", false, SetupState::Missing, "ip: '10.77.0.600' is not an IPv4 address"},
        {"device-id,mac,ip\n1001,02:00:00:00:03:EA,10.77.0.50", false, SetupState::Missing,
         "reader 1001 (02:00:00:00:03:EA) not found"},
        {"device-id,port-type,ip\n1002,wlan,10.77.0.50", false, SetupState::Missing, "not found"},
        {"device-id,ip\n7,10.77.0.50", false, SetupState::Refused,
         "2 readers answer as reader 7 (7 02:00:00:00:07:00 via 10.77.0.1, 7 02:00:00:00:07:01 via 10.77.1.1); give the row's mac"},
        {"device-id,mac,ip\n7,02:00:00:00:07:01,10.77.1.50", false, SetupState::Sending, ""},
        {"device-id,ip\n8,10.77.0.50", false, SetupState::Sending, ""},
        {"mac,ip\n02:00:00:00:03:e9,10.77.0.50", false, SetupState::Sending, ""},
        {"device-id,port-type,ip\n3001,auto,10.77.1.50", false, SetupState::Sending, ""},
        {"device-id,port-type,dhcp\n1002,auto,on", false, SetupState::Sending, ""},
    };
    for (const Case& c : cases) {
        auto reviews = Review(c.plan);
        ASSERT_EQ(reviews.size(), 1u) << c.plan;
        const PlanRowReview& r = reviews[0];
        const std::string said = All(r.setup.refused) + All(r.setup.needsForce) + r.missing;
        EXPECT_EQ(SetupStateName(r.Verdict(c.force)), SetupStateName(c.verdict)) << c.plan << "\n" << said;
        if (c.reason.empty()) {
            EXPECT_EQ(said, "") << c.plan;
        } else {
            EXPECT_NE(said.find(c.reason), std::string::npos) << c.plan << "\n" << said;
        }
        EXPECT_EQ(said.find("--"), std::string::npos) << "in the plan's terms: " << said;
    }
}

TEST_F(SetupBatch, TheDiffHoldsOnlyWhatChangesAndTheTargetIsTheRowsReader) {
    auto reviews = Review("device-id,ip,mask,port,dhcp,enable,name\n1001,10.77.0.50,255.255.255.0,4001,on,on,front\n");
    const SetupReview& s = reviews[0].setup;
    ASSERT_TRUE(s.key);
    EXPECT_EQ(*s.key, (ReaderKey{1001, "10.77.0.1"}));
    EXPECT_EQ(s.port, SetupPort::Lan);
    ASSERT_EQ(s.diff.size(), 4u);
    auto is = [](const FieldChange& c, const char* f, const char* from, const char* to) {
        return c.field == f && c.from == from && c.to == to;
    };
    EXPECT_TRUE(is(s.diff[0], "ip", "10.77.0.10", "10.77.0.50"));
    EXPECT_TRUE(is(s.diff[1], "port", "50000", "4001"));
    EXPECT_TRUE(is(s.diff[2], "dhcp", "off", "on"));
    EXPECT_TRUE(is(s.diff[3], "name", "door-0", "front"));
    EXPECT_TRUE(s.MaySend(false));
}

TEST_F(SetupBatch, ThePlanAsAWholeGivesEachAddressAndEachReaderOnce) {
    struct Case {
        std::string plan;
        std::vector<SetupState> verdicts;  // without force
        std::vector<std::string> reasons;  // per row, "" for none
    };
    const std::vector<Case> cases{
        // Two rows, one address: neither is sent.
        {"device-id,ip\n1001,10.77.0.50\n1002,10.77.0.50\n",
         {SetupState::Refused, SetupState::Refused},
         {"ip: 10.77.0.50 is also given on line 3", "ip: 10.77.0.50 is also given on line 2"}},
        // The same reader twice, by device id and by MAC.
        {"device-id,mac,port\n1001,,4001\n,02:00:00:00:03:E9,4002\n",
         {SetupState::Refused, SetupState::Refused},
         {"reader 1001 (via 10.77.0.1) is also the reader of line 3",
          "reader 1001 (via 10.77.0.1) is also the reader of line 2"}},
        // 1002's address is free once the row before has moved 1002 away ...
        {"device-id,ip\n1002,10.77.0.60\n1001,10.77.0.11\n",
         {SetupState::Sending, SetupState::Sending}, {"", ""}},
        // ... but not while 1002 still has it.
        {"device-id,ip\n1001,10.77.0.11\n1002,10.77.0.60\n",
         {SetupState::Refused, SetupState::Sending},
         {"ip: 10.77.0.11 is the address of reader 1002 (via 10.77.0.1) until line 3 moves it", ""}},
        // A row that keeps 1002's address does not free it.
        {"device-id,ip,port\n1002,,4001\n1001,10.77.0.11,\n",
         {SetupState::Sending, SetupState::Refused},
         {"", "ip: 10.77.0.11 is the address of reader 1002 (via 10.77.0.1)"}},
        // A swap needs force for both: at every moment one address is taken.
        {"device-id,ip\n1001,10.77.0.11\n1002,10.77.0.10\n",
         {SetupState::Refused, SetupState::Refused},
         {"until line 3 moves it",
          "ip: 10.77.0.10 is the address of reader 1001 (via 10.77.0.1) until line 2 moves it, which needs force"}},
    };
    for (const Case& c : cases) {
        auto reviews = Review(c.plan);
        ASSERT_EQ(reviews.size(), c.verdicts.size()) << c.plan;
        for (std::size_t r = 0; r < reviews.size(); ++r) {
            const std::string said = All(reviews[r].setup.refused) + All(reviews[r].setup.needsForce);
            EXPECT_EQ(SetupStateName(reviews[r].Verdict(false)), SetupStateName(c.verdicts[r]))
                << c.plan << "row " << r << "\n" << said;
            if (c.reasons[r].empty()) {
                EXPECT_EQ(said, "") << c.plan << " row " << r;
            } else {
                EXPECT_NE(said.find(c.reasons[r]), std::string::npos) << c.plan << " row " << r << "\n" << said;
            }
        }
    }
    // A clash inside the plan is no matter of force.
    auto twice = Review("device-id,ip\n1001,10.77.0.50\n1002,10.77.0.50\n");
    EXPECT_EQ(twice[0].Verdict(true), SetupState::Refused);
}

TEST(SetupBatchFile, TheResultFileKeepsThePlansColumnsAndGuardsFormulas) {
    Plan plan = ParsePlan("device-id,Name,ip\n1001,\"=HYPERLINK(\"\"x\"\")\",10.77.0.50\n1002,@SUM(A1),\n1099,,10.77.0.60\n");
    ASSERT_TRUE(plan.errors.empty());
    std::vector<RowOutcome> outcomes{{SetupState::Applied, ""},
                                     {SetupState::NotApplied, "the reader did not answer again"},
                                     {SetupState::Missing, "-reader 1099 not found, +1"}};
    EXPECT_EQ(PlanResultCsv(plan, outcomes),
              "device-id,Name,ip,status,reason\r\n"
              "1001,\"'=HYPERLINK(\"\"x\"\")\",10.77.0.50,applied,\r\n"
              "1002,'@SUM(A1),,not-applied,the reader did not answer again\r\n"
              "1099,,10.77.0.60,missing,\"'-reader 1099 not found, +1\"\r\n");
    // A row without its outcome is reported as not sent, never as applied.
    EXPECT_NE(PlanResultCsv(plan, {}).find("1001,\"'=HYPERLINK(\"\"x\"\")\",10.77.0.50,failed,not sent"),
              std::string::npos);
    // On a terminal a reason that quotes a reader's answer cannot drive it.
    std::vector<RowOutcome> quoted{{SetupState::NotApplied, "name is \x1b]0;owned\x07, not lobby"}};
    const std::string shown = PlanResultCsv(plan, quoted, true);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
    EXPECT_NE(PlanResultCsv(plan, quoted).find('\x1b'), std::string::npos) << "a file keeps the bytes";
}

TEST(SetupBatchWords, ReasonsInThePlansTerms) {
    EXPECT_EQ(InColumnTerms("--ip: 10.77.0.11 is the address of reader 1002 (via 10.77.0.1); give --force if "
                            "that reader is about to move"),
              "ip: 10.77.0.11 is the address of reader 1002 (via 10.77.0.1)");
    EXPECT_EQ(InColumnTerms("--port-type: 'x' is not lan, wlan or auto"), "port-type: 'x' is not lan, wlan or auto");
    EXPECT_EQ(InColumnTerms("--port: '0' is not a port number from 1 to 65535"),
              "port: '0' is not a port number from 1 to 65535");
    EXPECT_EQ(InColumnTerms("gateway lies outside; give --gateway as well"), "gateway lies outside; give gateway as well");
    EXPECT_EQ(InColumnTerms("--portable: x"), "--portable: x") << "only whole names";
}

}  // namespace
}  // namespace kalmo::host
