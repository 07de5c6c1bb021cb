// The demo's road as a test: hvrecover_old -flush on the sample store
// against the test server, which then holds what the sample's operations
// leave behind, and nothing of what was already pushed or undone.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_recover_proc.h"
#include "hv_samplestore.h"
#include "testing.h"

namespace {

using hvrectest::OnStore;

class SampleFlush : public OnStore {
protected:
    SampleFlush() : OnStore(Staging::Unwatched) {}
    void SetUp() override
    {
        OnStore::SetUp();
        std::string why;
        ASSERT_EQ(hvsamplestore::write_store(sample, &why), 0) << why;
        cloudsrv::Options opts;
        opts.request_log = work / "requests.log";
        srv = cloudsrv::StartForTest(opts);
        ASSERT_TRUE(srv);
    }
    std::string bytesOf(const std::string &cloudPath)
    {
        for (const hvsamplestore::Upload &u : hvsamplestore::uploads())
            if (u.cloud_path == cloudPath)
                return u.bytes;
        ADD_FAILURE() << "no upload of " << cloudPath;
        return "";
    }
    std::string sample = work / "sample";
    std::unique_ptr<cloudsrv::CloudServer> srv;
};

TEST_F(SampleFlush, TheCloudEndsAsTheJournalsSay)
{
    hvrectest::Outcome r = hvrectest::run({"-flush", "-path", sample, "-user", "demo:demo-password",
                                           "-domain", "127.0.0.1:" + std::to_string(srv->Port())},
                                          {"CURL_CA_BUNDLE=" + srv->CAFile()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // One result line per operation, in the order of the journals.
    size_t at = 0;
    for (const char *line :
         {"Status: SUCCESS, Operation: CREATE_FOLDER, Username: alice", "DstPath: /Reports/q1.txt",
          "DstPath: /Reports/draft.txt", "Status: SUCCESS, Operation: RENAME_FILE",
          "DstPath: /Reports/final.txt", "Last clog oid recovered: 6",
          "Performing recovery on ulog txids [8 9]", "DstPath: /Reports/notes.txt",
          "Status: SUCCESS, Operation: DELETE_FILE", "DstPath: /Reports/q1.txt",
          "Last ulog id recovered: 9"}) {
        const size_t f = r.out.find(line, at);
        ASSERT_NE(f, std::string::npos) << line << "\n" << r.out;
        at = f;
    }
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;

    cloudsrv::Store &st = srv->store();
    auto final = st.Find("/Reports/final.txt");
    auto notes = st.Find("/Reports/notes.txt");
    ASSERT_TRUE(final && notes);
    EXPECT_EQ(final->data, bytesOf("/Reports/draft.txt"));
    EXPECT_EQ(notes->data, bytesOf("/Reports/notes.txt"));
    EXPECT_FALSE(st.Find("/Reports/q1.txt"));
    EXPECT_FALSE(st.Find("/Reports/draft.txt"));
    EXPECT_FALSE(st.Find("/welcome.txt"));  // pushed before: not sent again
    EXPECT_EQ(st.Children(st.Find("/Reports")->id).size(), 2u);

    // The new folder's empty list is in the store.
    EXPECT_EQ(hvtest::read_file(sample + "/mdfs/reports/cffl").size(), 1024u);

    // The folder, three uploads, the rename and one delete (the undone one is
    // never sent); no credentials in the log.
    const std::string log = hvtest::read_file(work / "requests.log");
    auto count = [&](const std::string &prefix) {
        std::istringstream in(log);
        int n = 0;
        for (std::string l; std::getline(in, l);)
            n += l.rfind(prefix, 0) == 0;
        return n;
    };
    EXPECT_EQ(count("POST /api/v1/fs/Reports 201 "), 1) << log;
    EXPECT_EQ(count("POST /api/v1/fs-content/ids/folder/"), 3) << log;
    EXPECT_EQ(count("POST /api/v1/fs/ids/file/"), 1) << log;
    EXPECT_EQ(count("DELETE "), 1) << log;
    EXPECT_EQ(log.find("demo-password"), std::string::npos);
    EXPECT_EQ(log.find("Basic"), std::string::npos);
}

// -nopostpush leaves the store as it is, yet the operations after a pushed
// one still name it by the id the cloud gave: the run ends as the plain one.
TEST_F(SampleFlush, NoPostPushLeavesTheStoreAndStillFollowsTheNewIds)
{
    hvrectest::Outcome r =
        hvrectest::run({"-flush", "-nopostpush", "-path", sample, "-user", "demo:demo-password",
                        "-domain", "127.0.0.1:" + std::to_string(srv->Port())},
                       {"CURL_CA_BUNDLE=" + srv->CAFile()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    cloudsrv::Store &st = srv->store();
    auto final = st.Find("/Reports/final.txt");
    auto notes = st.Find("/Reports/notes.txt");
    ASSERT_TRUE(final && notes) << r.out;
    EXPECT_EQ(final->data, bytesOf("/Reports/draft.txt"));
    EXPECT_EQ(notes->data, bytesOf("/Reports/notes.txt"));
    EXPECT_FALSE(st.Find("/Reports/q1.txt"));
    EXPECT_EQ(st.Children(st.Find("/Reports")->id).size(), 2u);
    // No folder list was written for the new folder.
    EXPECT_FALSE(std::filesystem::exists(sample + "/mdfs/reports/cffl"));
}

// The pending store of the flush benchmark flushes whole: every upload
// lands in the new folder with its bytes, and nothing fails.
TEST_F(SampleFlush, APendingStoreFlushesEveryUpload)
{
    const std::string pending = work / "pending";
    constexpr uint64_t kN = 25;
    std::string why;
    ASSERT_EQ(hvsamplestore::write_pending_store(pending, kN, &why), 0) << why;
    hvrectest::Outcome r =
        hvrectest::run({"-flush", "-path", pending, "-user", "demo:demo-password", "-domain",
                        "127.0.0.1:" + std::to_string(srv->Port())},
                       {"CURL_CA_BUNDLE=" + srv->CAFile()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    cloudsrv::Store &st = srv->store();
    auto folder = st.Find(hvsamplestore::pending_folder());
    ASSERT_TRUE(folder);
    EXPECT_EQ(st.Children(folder->id).size(), kN);
    for (uint64_t i = 0; i < kN; i++) {
        auto f = st.Find(hvsamplestore::pending_folder() + "/" + hvsamplestore::pending_name(i));
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->data, hvsamplestore::pending_bytes(i)) << i;
    }
}

}  // namespace
