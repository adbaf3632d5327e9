/*
 * Drives Parse and the JSON encoder over the message records. Parse takes an op and a body and
 * returns a message together with a status; As then gives the typed record, or null if the message
 * holds another type. Op 70 has one more step: its cmd name is handed to a maker function, which
 * supplies the record that the data is decoded into. On the way out, GetBody and json::Encode
 * write the members in a fixed order, and MaskSecrets hides secret values in such text.
 */
#include "master/messages.h"

#include <gtest/gtest.h>

#include "util/log.h"

namespace qv::msg {
namespace {

TEST(ParseTest, AddVhostDefaultsAndFoldedKeys) {
  struct Case {
    const char* body;
    int64_t access_log;
    int64_t pgid_four;
    const char* name;
  };
  // Without the key, access_log is 1 and pgid_four is -1. A null counts as no value, so access_log
  // stays 1 and does not become 0; key case is ignored and unknown keys are skipped.
  const Case cases[] = {
      {R"({"name":"a"})", 1, -1, "a"},
      {R"({"name":"a","access_log":0})", 0, -1, "a"},
      {R"({"NAME":"b","Pgid_Four":7})", 1, 7, "b"},
      {R"({"name":null,"access_log":null})", 1, -1, ""},
      {R"({"unknown":[1,2],"name":"c"})", 1, -1, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [message, status] = Parse(6, c.body);
    ASSERT_TRUE(status.ok()) << status.message();
    const AddVhost* rec = message->As<AddVhost>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->access_log, c.access_log);
    EXPECT_EQ(rec->pgid_four, c.pgid_four);
    EXPECT_EQ(rec->name, c.name);
    EXPECT_EQ(message->GetOp(), 6);
  }
}

// The body is not valid JSON and the status is still ok, so these ops must not try to decode it.
// The text is not kept either: GetBody is empty.
TEST(ParseTest, BodylessOpsIgnoreTheBody) {
  for (uint16_t op : {4, 5, 20, 22, 50, 51, 52, 53, 54, 100, 101, 102, 103, 104}) {
    SCOPED_TRACE(op);
    auto [message, status] = Parse(op, "this is { not json");
    EXPECT_TRUE(status.ok()) << status.message();
    // NoBody is a message class of its own, hence the cast on the message itself and not As.
    EXPECT_NE(dynamic_cast<const NoBody*>(message.get()), nullptr);
    EXPECT_EQ(message->GetOp(), op);
    EXPECT_EQ(message->GetBody(), "");
  }
}

TEST(ParseTest, UnknownOps) {
  for (uint16_t op : {0, 1, 16, 29, 34, 57, 1001, 29000}) {
    SCOPED_TRACE(op);
    auto [message, status] = Parse(op, "{}");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), "Parse unknow op [" + std::to_string(op) + "]\n");
    ASSERT_NE(message->As<Common>(), nullptr);
    // The message for an unknown op reports op 16, whatever came in. The received number is found
    // only in the error text, so a caller must not read it from GetOp.
    EXPECT_EQ(message->GetOp(), 16);
  }
}

// Turns the record type into a plain function, so that the table below can hold one pointer per
// op.
template <class R>
bool Is(const Message& message) {
  return message.As<R>() != nullptr;
}

// Each record op decodes into its own record and keeps the op it came with.
TEST(ParseTest, RecordOpsDecodeTheirRecord) {
  struct Case {
    uint16_t op;
    bool (*is_type)(const Message&);
  };
  // Ops 1000 and 1004 share one record type. The type alone cannot tell them apart, which is why
  // the message has to keep its op.
  const Case cases[] = {
      {2, Is<Login>},
      {3, Is<Redirect>},
      {6, Is<AddVhost>},
      {7, Is<DelVhost>},
      {8, Is<UpdateVhost>},
      {9, Is<AddDomain>},
      {10, Is<DelDomain>},
      {11, Is<UpdateDomain>},
      {12, Is<AddConfig>},
      {13, Is<DelConfig>},
      {14, Is<MigrateVhost>},
      {15, Is<UpdateLogTime>},
      {17, Is<AddNodeIps>},
      {18, Is<ExportVhost>},
      {19, Is<ImportVhost>},
      {21, Is<BridgeLog>},
      {23, Is<AddPort>},
      {24, Is<DelPort>},
      {25, Is<EditPort>},
      {26, Is<UpdateVhostPgidFour>},
      {27, Is<UpdateVhostAccessLog>},
      {28, Is<UpdateVhostRouter>},
      {30, Is<ResetNode>},
      {31, Is<AddVhostPort>},
      {32, Is<DelVhostPort>},
      {33, Is<UpdateVhostPort>},
      {40, Is<SwitchGroup>},
      {55, Is<UpdateNode>},
      {56, Is<CleanUrlCache>},
      {60, Is<Report>},
      {61, Is<LogDrill>},
      {62, Is<Config>},
      {80, Is<AddBlackList>},
      {81, Is<DelBlackList>},
      {500, Is<LoginResult>},
      {1000, Is<ConcoleRpc>},
      {1003, Is<ConcoleRpcEx>},
      {1004, Is<ConcoleRpc>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // An empty object is enough for every op listed, so none of these records has a required
    // member.
    auto [message, status] = Parse(c.op, "{}");
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(c.is_type(*message));
    EXPECT_EQ(message->GetOp(), c.op);
    EXPECT_EQ(message->GetBody().front(), '{');
  }
}

TEST(ParseTest, UndecodableBodiesFail) {
  struct Case {
    uint16_t op;
    const char* body;
  };
  // The integer in the fourth case is 2^63, one more than a signed 64-bit value can hold. The last
  // four bodies are not objects, or not complete JSON.
  const Case cases[] = {
      {6, R"({"pid":"12"})"},                 // string for an integer
      {6, R"({"pid":1.5})"},                  // fraction for an integer
      {6, R"({"pid":1.0})"},                  // a fraction even when whole
      {6, R"({"pid":9223372036854775808})"},  // beyond 64 bits
      {6, R"({"name":12})"},                  // number for a string
      {9, R"({"public_setting":{}})"},
      {1003, R"({"id":5})"},  // integer for an array
      {500, R"({"ip":[1]})"},
      {500, R"({"config":"x"})"},
      {6, "[]"},
      {6, R"("text")"},
      {6, ""},
      {6, "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [message, status] = Parse(c.op, c.body);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(message->GetOp(), c.op);  // the record still comes back
  }
}

TEST(ParseTest, TypeErrorNamesTheFieldButNotTheValue) {
  // passwd takes text, so a number forces the type error, and its digits must not be echoed in the
  // message.
  auto [message, status] = Parse(6, R"({"passwd":123456789})");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("passwd"), std::string::npos);
  EXPECT_EQ(status.message().find("123456789"), std::string::npos);
}

TEST(ParseTest, SettingKeysOfDomainsInEitherCase) {
  for (const char* key : {"public_setting", "Public_setting", "PUBLIC_SETTING"}) {
    SCOPED_TRACE(key);
    std::string body = std::string(R"({"vhost":"v",")") + key + R"(":"{}","model":1})";
    auto [message, status] = Parse(9, body);
    ASSERT_TRUE(status.ok()) << status.message();
    const AddDomain* rec = message->As<AddDomain>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->public_setting, "{}");
    // The output spelling is fixed: whichever way the key came in, it leaves as Public_setting.
    // Members missing from the body are written too, with zero or empty values.
    EXPECT_EQ(message->GetBody(),
              R"({"op_uid":0,"op_ip":"","vhost":"v","id":0,"domain":"","host":"","status":0,)"
              R"("Public_setting":"{}","Private_setting":"","model":1})");
  }
}

TEST(ParseTest, LoginResultConfigPresence) {
  struct Case {
    const char* body;
    bool has_config;
  };
  // The config is optional. A missing key and a null both leave it unset, while an empty object
  // makes a present config with default members.
  const Case cases[] = {
      {R"({"code":200})", false},
      {R"({"code":200,"config":null})", false},
      {R"({"code":200,"config":{}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [message, status] = Parse(500, c.body);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(message->As<LoginResult>()->config.has_value(), c.has_config);
  }

  auto [message, status] = Parse(
      500,
      R"({"code":200,"upstream":"u","compress":true,"local_time":"2024-05-06T07:08:09+08:00",)"
      R"("ip":["1.2.3.4","5.6.7.8"],"config":{"seq":3,"drillUrl":"http://x/{uid}","skey":"k"}})");
  ASSERT_TRUE(status.ok()) << status.message();
  const LoginResult& rec = *message->As<LoginResult>();
  EXPECT_EQ(rec.code, 200);
  EXPECT_TRUE(rec.compress);
  EXPECT_EQ(rec.local_time, "2024-05-06T07:08:09+08:00");
  EXPECT_EQ(rec.ip, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  // The config may be dereferenced here because this body carries one. Its drillUrl key fills
  // drill_url, and the {uid} in the value stays as it is.
  EXPECT_EQ(rec.config->seq, 3);
  EXPECT_EQ(rec.config->drill_url, "http://x/{uid}");
  EXPECT_EQ(rec.config->skey, "k");
}

TEST(ParseTest, ConfigCarriesTheLogDrillMembers) {
  // The record has two parts but the JSON is flat: op_uid goes to common and seq to config, both
  // from the same level.
  auto [message, status] =
      Parse(62, R"({"op_uid":4,"seq":9,"drillurl":"u","drillCount":2,"drillModel":1})");
  ASSERT_TRUE(status.ok()) << status.message();
  const Config* rec = message->As<Config>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->common.op_uid, 4);
  EXPECT_EQ(rec->config.seq, 9);
  EXPECT_EQ(rec->config.drill_url, "u");
  EXPECT_EQ(rec->config.drill_count, 2);
  EXPECT_EQ(rec->config.drill_model, 1);
}

// --- op 70 -------------------------------------------------------------------

struct RouterData {
  int64_t id = 0;
  std::string dst_ip;
  // Pairs each JSON key with its member for the decoder and the encoder. The order here is the
  // order of the output, Id before Dst_ip, while decoding ignores the case of the keys.
  static constexpr auto Fields() {
    return std::tuple{Field("Id", &RouterData::id), Field("Dst_ip", &RouterData::dst_ip)};
  }
};

// Supplies Parse with a maker that knows a single command, so the tests do not depend on the
// commands the program registers.
class CommandTest : public ::testing::Test {
 protected:
  // Knows one command name.
  static std::unique_ptr<CommandData> MakeData(const std::string& name) {
    // A null result is how the maker says the name is unknown; Parse then fails with the command
    // factory error.
    if (name != "test_router") return nullptr;
    return std::make_unique<CommandDataOf<RouterData>>();
  }
  static Parsed ParseCommand(std::string_view body) { return Parse(70, body, MakeData); }
};

TEST_F(CommandTest, RegisteredNameDecodesItsData) {
  // In the second body the data comes before the name. The record type is not known at that point,
  // so the data can be decoded only after the name has been found.
  for (const char* body :
       {R"({"cmd":"test_router","data":{"id":3,"dst_ip":"10.0.0.0/8"}})",
        R"({"DATA":{"Id":3,"Dst_ip":"10.0.0.0/8"},"op_uid":1,"Cmd":"test_router"})"}) {
    SCOPED_TRACE(body);
    auto [message, status] = ParseCommand(body);
    ASSERT_TRUE(status.ok()) << status.message();
    const Command* command = message->As<Command>();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->cmd, "test_router");
    const RouterData* data = command->DataAs<RouterData>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->id, 3);
    EXPECT_EQ(data->dst_ip, "10.0.0.0/8");
  }
}

TEST_F(CommandTest, MissingDataLeavesAFreshRecord) {
  auto [message, status] = ParseCommand(R"({"cmd":"test_router"})");
  ASSERT_TRUE(status.ok()) << status.message();
  const RouterData* data = message->As<Command>()->DataAs<RouterData>();
  // The maker creates the record from the name alone, so it exists even without data and has its
  // default members. The encoded body then includes it in full.
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->id, 0);
  EXPECT_EQ(message->GetBody(),
            R"({"op_uid":0,"op_ip":"","cmd":"test_router","data":{"Id":0,"Dst_ip":""}})");
}

TEST_F(CommandTest, Failures) {
  struct Case {
    const char* body;
    const char* error;  // exact text, or empty when any decoder error will do
  };
  // The second body has no cmd, so the lookup runs with an empty name and the error shows empty
  // brackets. The later cases fail in decoding, where the wording is left open.
  const Case cases[] = {
      {R"({"cmd":"nobody","data":{}})", "cann't find command factory [nobody]\n"},
      {R"({"data":{}})", "cann't find command factory []\n"},
      {R"({"cmd":"test_router","data":{"Id":"3"}})", ""},
      {R"({"cmd":"test_router","data":[1]})", ""},
      {R"({"cmd":5})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [message, status] = ParseCommand(c.body);
    ASSERT_FALSE(status.ok());
    if (*c.error) {
      EXPECT_EQ(status.message(), c.error);
    }
    // Even a body that is not JSON gives back a message with its op, so the pointer may be used
    // after a failure.
    EXPECT_EQ(message->GetOp(), 70);
  }
}

// Parse without its third argument has no maker to ask, so the name that worked above is now
// unknown.
TEST_F(CommandTest, WithoutAMakerNoNameIsKnown) {
  auto [message, status] = Parse(70, R"({"cmd":"test_router"})");
  EXPECT_EQ(status.message(), "cann't find command factory [test_router]\n");
}

// --- encoding ------------------------------------------------------------------

TEST(EncodeTest, OutgoingRecordsKeepKeyOrderAndZeroValues) {
  Login login;
  login.uid = 12;
  login.sid = 3;
  login.id = 45;
  login.compress = true;
  login.full_sync_seq = 40;
  login.full_sync_offset = 2;
  login.full_sync_time = true;
  login.type = "cdn";
  login.challenge = "1804289383";
  login.sign = "0123456789abcdef0123456789abcdef";
  login.version = "4.6.4";
  login.torvel_version = "3.9";
  login.os = "linux";

  Report report;
  report.ips = "1.1.1.1,2.2.2.2";
  report.sid = 3;

  BridgeLog bridge;
  // The entries are added with b.com first, but the output lists a.com first: the logs come out
  // sorted by domain, not in order of insertion.
  bridge.logs["b.com"] = {"b.com", 10, 2, 1, 4, 5, 6};
  bridge.logs["a.com"] = {"a.com", 0, 0, 0, 0, 0, 0};

  RpcResult rpc;
  rpc.status = 200;

  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {json::Encode(login),
       R"({"op_uid":0,"op_ip":"","Uid":12,"Sid":3,"Id":45,"Compress":true,"System":null,)"
       R"("FullSyncSeq":40,"FullSyncOffset":2,"FullSyncTime":true,"Type":"cdn",)"
       R"("Challenge":"1804289383","Sign":"0123456789abcdef0123456789abcdef",)"
       R"("Version":"4.6.4","Torvel_version":"3.9","Os":"linux"})"},
      {json::Encode(report), R"({"Ips":"1.1.1.1,2.2.2.2","op_uid":0,"op_ip":"","sid":3,"nid":0})"},
      {json::Encode(bridge),
       R"({"Logs":{"a.com":{"Domain":"a.com","Flow":0,"Cache":0,"Post":0,"U":0,"Eu":0,"Rq":0},)"
       R"("b.com":{"Domain":"b.com","Flow":10,"Cache":2,"Post":1,"U":4,"Eu":5,"Rq":6}}})"},
      {json::Encode(BridgeLog{}), R"({"Logs":{}})"},
      {json::Encode(rpc), R"({"status":200,"msg":"","result":null,"data":0})"},
      {json::Encode(DelPort{{}, 7, "v"}), R"({"op_uid":0,"op_ip":"","Id":7,"Vhost":"v"})"},
      {json::Encode(Redirect{{}, "<a&b>", 2}),
       R"({"op_uid":0,"op_ip":"","host":"\u003ca\u0026b\u003e","websocket":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EncodeTest, DecodedBodyRoundTrips) {
  // The round trip keeps the meaning, not the bytes: the args give b before a and contain a plain
  // <, and both come out changed.
  const char* body =
      R"({"op_uid":1,"op_ip":"1.2.3.4","call":"x","args":{"b":[1,"<"],"a":null},"data":2,)"
      R"("timeout":30,"id":[4,5]})";
  auto [message, status] = Parse(1003, body);
  ASSERT_TRUE(status.ok()) << status.message();
  // "any" objects come out with sorted keys.
  EXPECT_EQ(message->GetBody(),
            R"({"op_uid":1,"op_ip":"1.2.3.4","call":"x","args":{"a":null,"b":[1,"\u003c"]},)"
            R"("data":2,"timeout":30,"id":[4,5]})");
}

TEST(EncodeTest, PrintedAddVhostHidesItsSecrets) {
  auto [message, status] =
      Parse(6, R"({"name":"site","salt":"pepper-salt","passwd":"hunter2-pass"})");
  ASSERT_TRUE(status.ok()) << status.message();
  // The name must still be readable, so masking has to pick out single members and not blank the
  // whole body.
  std::string printed = MaskSecrets(message->GetBody());
  EXPECT_EQ(printed.find("pepper-salt"), std::string::npos);
  EXPECT_EQ(printed.find("hunter2-pass"), std::string::npos);
  EXPECT_NE(printed.find(R"("name":"site")"), std::string::npos);
}

// Item values and domain settings are JSON inside a string: the private keys
// they carry are masked as well.
TEST(EncodeTest, PrintedBodiesHideKeysInsideJsonValues) {
  struct Case {
    uint16_t op;
    const char* body;
    // Text that must survive the masking, so a mask that wiped the entire value would fail too.
    const char* kept;
  } cases[] = {
      {12,
       R"({"vhost":"s","name":"https","id":1,"value":"{\"certificate\":\"CRT\",\"Key\":\"PRIVATE-PEM\"}"})",
       R"(\"certificate\":\"CRT\")"},
      {9,
       R"({"vhost":"s","id":1,"domain":"d","Public_setting":"{\"sslcsr\":\"CRT\",\"sslkey\":\"PRIVATE-PEM\"}"})",
       R"(\"sslcsr\":\"CRT\")"},
      {12, R"({"vhost":"s","name":"sdk_sign_key","id":1,"value":"{\"SignKey\":\"PRIVATE-PEM\"}"})",
       R"("name":"sdk_sign_key")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [message, status] = Parse(c.op, c.body);
    ASSERT_TRUE(status.ok()) << status.message();
    // Both forms are checked, the body as encoded again and the text as received. The received
    // text can spell keys in other ways, as with Key in the first case.
    for (const std::string& printed : {MaskSecrets(message->GetBody()), MaskSecrets(c.body)}) {
      EXPECT_EQ(printed.find("PRIVATE-PEM"), std::string::npos) << printed;
      EXPECT_NE(printed.find(c.kept), std::string::npos) << printed;
    }
  }
  // The escaped quote inside the first value must not be taken for its end. Text without secrets
  // has to come back unchanged.
  EXPECT_EQ(MaskSecrets(R"({"a":"x\"y","b":"plain"})"), R"({"a":"x\"y","b":"plain"})");
}

TEST(SettingRecordsTest, HashPredicatesAndFoldedKeys) {
  struct Case {
    const char* hash;
    bool ip, url, rand;
  };
  // Case is ignored for keys but not for values: FORCE_SSL below is accepted as a key, while
  // IP_HASH matches none of the three predicates.
  const Case cases[] = {
      {"ip_hash", true, false, false},  {"url_hash", false, true, false},
      {"random", false, false, true},   {"", false, false, false},
      {"IP_HASH", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    VhostPortPubSetting setting;
    std::string text = std::string(R"({"hash":")") + c.hash +
                       R"(","max_error_count":"3","FORCE_SSL":1,"portmap":2})";
    ASSERT_TRUE(json::Decode(text, setting).ok());
    EXPECT_EQ(setting.IsIpHash(), c.ip);
    EXPECT_EQ(setting.IsUrlHash(), c.url);
    EXPECT_EQ(setting.IsRandHash(), c.rand);
    // max_error_count is held as text, unlike force_ssl and portmap, which are numbers. The weight
    // below is text as well.
    EXPECT_EQ(setting.max_error_count, "3");
    EXPECT_EQ(setting.force_ssl, 1);
    EXPECT_EQ(setting.portmap, 2);
  }
  VhostPortPrivSetting priv;
  ASSERT_TRUE(json::Decode(R"({"weight":"5"})", priv).ok());
  EXPECT_EQ(priv.weight, "5");
}

}  // namespace
}  // namespace qv::msg
