#include "libs.core/av/server/server.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "libs.core/av/client/client.hpp"
#include "libs.core/av/engine.hpp"
#include "platform/rpc/codec.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace rpc = platform::rpc;
namespace idl = av::idl;

namespace {

// Answers what it is told, or throws it.
class scripted final : public av::scanner {
public:
    av::scan_result answer;
    std::string throws;
    bool throws_empty = false;
    std::string last;

    av::scan_result scan_buffer(const void* data, std::size_t size) override {
        last.assign(static_cast<const char*>(data), size);
        return give();
    }
    av::scan_result scan_name(const std::string& name) override {
        last = name;
        return give();
    }
    av::scan_result scan_file(const std::string& path) override {
        last = path;
        return give();
    }
    av::scan_result scan_descriptor(int, const std::string& path) override {
        last = path;
        return give();
    }

private:
    av::scan_result give() {
        if (throws_empty) throw std::runtime_error("");
        if (!throws.empty()) throw std::runtime_error(throws);
        return answer;
    }
};

idl::av_result garbage() {
    idl::av_result r;
    r.status = 0xAAAAAAAA;
    for (auto& c : r.reason) c = static_cast<char>(0xAA);
    return r;
}

std::string scan_buf_body(std::string_view data, std::uint32_t length) {
    rpc::writer w;
    w.bytes(data).u32(length).record(idl::encode_result(garbage()));
    return w.take();
}

// Calls through the dispatcher; the status, and the record when that is 0.
std::uint32_t call(std::uint32_t opnum, const std::string& body, idl::av_result& out) {
    std::string reply;
    const auto status = av::dispatch(opnum, body, reply);
    if (status == 0) {
        EXPECT_TRUE(idl::decode_result(reply, out)) << reply.size();
    }
    return status;
}

struct current_slot : ::testing::Test {
    ~current_slot() override { av::set_current_scanner(nullptr); }
};

using Dispatch = current_slot;

TEST_F(Dispatch, MalformedArgumentsAndUnknownOperations) {
    auto s = std::make_shared<scripted>();
    av::set_current_scanner(s);
    const std::string record = idl::encode_result({});
    auto name_body = [&](std::string_view counted) {
        rpc::writer w;
        w.bytes(counted).record(record);
        return w.take();
    };
    struct row {
        const char* what;
        std::uint32_t opnum;
        std::string body;
        std::uint32_t status;
    };
    const row rows[] = {
        {"scan_buf well formed", idl::opnum::scan_buf, scan_buf_body("abc", 3), 0},
        {"scan_buf empty", idl::opnum::scan_buf, scan_buf_body("", 0), 0},
        {"scan_buf length differs", idl::opnum::scan_buf, scan_buf_body("abc", 4), 1783},
        {"scan_buf record cut", idl::opnum::scan_buf, scan_buf_body("abc", 3).substr(0, 20), 1783},
        {"scan_buf bytes after", idl::opnum::scan_buf, scan_buf_body("abc", 3) + "x", 1783},
        {"scan_buf count beyond body", idl::opnum::scan_buf, std::string("\xff\xff\xff\x0f", 4), 1783},
        {"scan_mem with zero", idl::opnum::scan_mem, name_body(std::string("x\0", 2)), 0},
        {"scan_mem no zero", idl::opnum::scan_mem, name_body("x"), 1783},
        {"scan_mem zero inside", idl::opnum::scan_mem, name_body(std::string("a\0b\0", 4)), 1783},
        {"scan_mem count 0", idl::opnum::scan_mem, name_body(""), 1783},
        {"scan_file no record", idl::opnum::scan_file, idl::encode_scan_name("/x").substr(0, 7), 1783},
        {"scan_file well formed", idl::opnum::scan_file, idl::encode_scan_name("/x", garbage()), 0},
        {"opnum 3", 3, scan_buf_body("abc", 3), 1745},
        {"opnum far out", 0xffffffff, "", 1745},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        idl::av_result out;
        EXPECT_EQ(call(r.opnum, r.body, out), r.status);
    }
}

TEST_F(Dispatch, StatusMappingCutAndClearedRecord) {
    auto s = std::make_shared<scripted>();
    av::set_current_scanner(s);
    const std::string eighty(80, 'N');
    struct row {
        const char* what;
        av::scan_result answer;
        std::uint32_t status;
        std::string reason;
    };
    const row rows[] = {
        {"clean", {true, ""}, 0, ""},
        {"scan error", {true, "error 8"}, 2, "error 8"},
        {"infected", {false, "Test.EICAR.HDB-1"}, 1, "Test.EICAR.HDB-1"},
        {"infected, 80 bytes", {false, eighty}, 1, eighty.substr(0, 63)},
        {"infected, 63 bytes", {false, eighty.substr(0, 63)}, 1, eighty.substr(0, 63)},
        {"infected, no name", {false, ""}, 1, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        s->answer = r.answer;
        for (const auto opnum : {idl::opnum::scan_buf, idl::opnum::scan_file}) {
            idl::av_result out;
            const auto body = opnum == idl::opnum::scan_buf ? scan_buf_body("data", 4)
                                                            : idl::encode_scan_name("/some/file", garbage());
            ASSERT_EQ(call(opnum, body, out), 0u);
            EXPECT_EQ(out.status, r.status);
            EXPECT_EQ(out.reason_text(), r.reason);
            // Whatever the caller sent, every byte after the text is zero.
            for (std::size_t i = r.reason.size(); i < idl::reason_size; ++i) EXPECT_EQ(out.reason[i], 0) << i;
        }
    }
    EXPECT_EQ(s->last, "/some/file");
}

TEST_F(Dispatch, FailuresInsideTheServiceAreNotes) {
    auto s = std::make_shared<scripted>();
    av::set_current_scanner(s);
    s->throws = "something broke";
    idl::av_result out;
    ASSERT_EQ(call(idl::opnum::scan_buf, scan_buf_body("d", 1), out), 0u);
    EXPECT_EQ(out.status, 2u);
    EXPECT_EQ(out.reason_text(), "something broke");
    s->throws.clear();
    s->throws_empty = true;
    for (const auto& [opnum, text] : {std::pair{idl::opnum::scan_buf, "unknown error in scan_buf"},
                                      std::pair{idl::opnum::scan_mem, "unknown error in scan_mem"},
                                      std::pair{idl::opnum::scan_file, "unknown error in scan_file"}}) {
        const auto body = opnum == idl::opnum::scan_buf ? scan_buf_body("d", 1) : idl::encode_scan_name("n");
        ASSERT_EQ(call(opnum, body, out), 0u);
        EXPECT_EQ(out.status, 2u);
        EXPECT_EQ(out.reason_text(), text);
    }
}

TEST_F(Dispatch, BeforeTheFirstScannerOnlyScanMemIsClean) {
    av::set_current_scanner(nullptr);
    idl::av_result out;
    ASSERT_EQ(call(idl::opnum::scan_buf, scan_buf_body("d", 1), out), 0u);
    EXPECT_EQ(out.status, 2u);
    EXPECT_EQ(out.reason_text(), "scanner not ready");
    ASSERT_EQ(call(idl::opnum::scan_file, idl::encode_scan_name("/etc/hostname", garbage()), out), 0u);
    EXPECT_EQ(out.status, 2u);
    EXPECT_EQ(out.reason_text(), "scanner not ready");
    ASSERT_EQ(call(idl::opnum::scan_mem, idl::encode_scan_name("x", garbage()), out), 0u);
    EXPECT_EQ(out.status, 0u);
    EXPECT_EQ(std::string(out.reason, idl::reason_size), std::string(idl::reason_size, '\0'));
}

TEST_F(Dispatch, ScanBufCallsAreCounted) {
    av::set_current_scanner(std::make_shared<scripted>());
    const auto before = av::completed_scan_buf_calls();
    idl::av_result out;
    call(idl::opnum::scan_buf, scan_buf_body("d", 1), out);
    call(idl::opnum::scan_mem, idl::encode_scan_name("x"), out);
    call(idl::opnum::scan_buf, scan_buf_body("", 0), out);
    call(idl::opnum::scan_buf, scan_buf_body("d", 2), out);  // malformed: never reaches the procedure
    EXPECT_EQ(av::completed_scan_buf_calls(), before + 2);
}

using Server1 = current_slot;

TEST_F(Server1, TheProxysClientReachesItAndFailsOnceItStops) {
    char tmpl[] = "/tmp/ostrany-avs-XXXXXX";
    const std::string root = ostrany::test::made_temp_folder(tmpl);
    const std::string folder = root + "/var/run/rpc";
    auto s = std::make_shared<scripted>();
    s->answer = {false, "Found.It"};
    av::set_current_scanner(s);
    auto server = av::server_factory::construct(folder);

    flt::cfg::av_engine config;
    config.temp_folder = root;
    config.socket_folder = folder;
    const auto client = av::client_factory::construct(config, std::chrono::milliseconds(5000));
    const std::string body = "some body";
    auto r = client->scan_buf(body.data(), body.size());
    EXPECT_FALSE(r.safe);
    EXPECT_EQ(r.reason, "Found.It");
    EXPECT_EQ(s->last, body);

    server.reset();
    r = client->scan_buf(body.data(), body.size());
    EXPECT_TRUE(r.safe);
    EXPECT_EQ(r.reason, "rpc scan error: 1722");
    fs::remove_all(root);
}

TEST_F(Server1, ConstructionFailuresNameTheStep) {
    try {
        av::server_factory::construct("/tmp/" + std::string(120, 'x'));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "av::server1 - RpcServerUseProtseq error:" "36");
    }
}

}  // namespace
