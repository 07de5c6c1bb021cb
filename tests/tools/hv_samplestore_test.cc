// The sample store of the demo read back the way the journal flushes of
// hvrecover_old read it: the cloud log from its oldest unpushed operation,
// then the user log from its released point, above the cloud log's last id,
// with UNDO records cancelling what they name.
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hv_jlr.h"
#include "hv_samplestore.h"
#include "hv_super.h"
#include "hv_testutil.h"

namespace fs = std::filesystem;

namespace {

struct Op {
    std::string operation, path, spath;
    ov_u64 id = 0;  // user-log transaction id
    bool operator==(const Op &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Op &op)
{
    return o << op.id << " " << op.operation << " " << op.spath << (op.spath.empty() ? "" : " -> ")
             << op.path;
}

bool userOp(const std::string &op)
{
    for (const char *u : {"UPLOAD_FILE", "DUPLOAD_FILE", "DELETE_FILE", "CREATE_FOLDER",
                          "DELETE_FOLDER", "RENAME_FILE", "RENAME_FOLDER"})
        if (op == u)
            return true;
    return false;
}

// The JSON form of the record the reader stands on; null for a sector that
// does not start a record.
nlohmann::json recordJson(hv_jlogread_t *j)
{
    std::vector<char> buf(16384);
    const int rc = hvj_get_jrec_json(j, buf.data(), buf.size());
    if (rc == HVJ_ENOTSTART)
        return nullptr;
    EXPECT_EQ(rc, 0);
    return nlohmann::json::parse(buf.data());
}

Op opOf(const nlohmann::json &r, ov_u64 id)
{
    return {r["operation"], r["path"], r.value("spath", ""), id};
}

class SampleStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(hvsamplestore::write_store(root, &why), 0) << why;
    }
    // The cloud log's unpushed operations in journal order, and their JSON.
    std::vector<Op> clogOps(std::vector<nlohmann::json> *records = nullptr)
    {
        std::vector<Op> out;
        hv_jlogread_t *j = hvj_open((root + "/mdfs/clog").c_str(), HV_JOURNAL_TYPE_CLOG);
        EXPECT_NE(j, nullptr);
        if (!j)
            return out;
        hv_jlogiter_t *it = hvj_iter_open(j, HVJ_ITER_REC_LOGICAL, 0);
        EXPECT_NE(it, nullptr);
        for (hv_jrechdr_t *rec = it ? hvj_get_oldest_unpushed(it) : nullptr; rec;
             rec = hvj_iter_next(it)) {
            nlohmann::json r = recordJson(j);
            if (r.is_null() || !userOp(r["operation"]))
                continue;
            out.push_back(opOf(r, rec->rhdr_otxid));
            if (records)
                records->push_back(r);
        }
        EXPECT_EQ(hvj_errno, 0);
        if (it)
            hvj_iter_close(it);
        hvj_close(j);
        return out;
    }
    // The user log's operations behind its released point with ids above
    // `bound`, less those an UNDO record cancelled, in id order.
    std::vector<Op> ulogOps(ov_u64 bound)
    {
        std::map<ov_u64, Op> pending;
        hv_jlogread_t *j = hvj_open((root + "/mdfs/ulog").c_str(), HV_JOURNAL_TYPE_ULOG);
        EXPECT_NE(j, nullptr);
        if (!j)
            return {};
        hv_jlogiter_t *it = hvj_iter_open(j, HVJ_ITER_REC_LOGICAL, 0);
        EXPECT_NE(it, nullptr);
        hv_jrechdr_t *rec = it ? hvj_get_youngest_released(it, nullptr) : nullptr;
        EXPECT_NE(rec, nullptr) << "the user log has a released point";
        for (; rec; rec = hvj_iter_next(it)) {
            if (rec->rhdr_txid <= bound)
                continue;
            nlohmann::json r = recordJson(j);
            if (r.is_null())
                continue;
            if (r["operation"] == "UNDO") {
                ov_u64 undone = 0;
                memcpy(&undone,
                       j->jlr_buf + HV_JRECHDR_SIZE + offsetof(hv_log_undo_hdr_t, ud_otxid),
                       sizeof(undone));
                pending.erase(undone);
            } else if (userOp(r["operation"])) {
                pending[rec->rhdr_txid] = opOf(r, rec->rhdr_txid);
            }
        }
        EXPECT_EQ(hvj_errno, 0);
        if (it)
            hvj_iter_close(it);
        hvj_close(j);
        std::vector<Op> out;
        for (auto &[id, op] : pending)
            out.push_back(op);
        return out;
    }

    hvtest::TempDir dir;
    std::string root = dir / "store";
};

TEST_F(SampleStore, CloudLogHoldsTheUnpushedOperationsInOrder)
{
    const std::vector<Op> want = {
        {"CREATE_FOLDER", "/Reports", "", 3},
        {"UPLOAD_FILE", "/Reports/q1.txt", "", 4},
        {"UPLOAD_FILE", "/Reports/draft.txt", "", 5},
        {"RENAME_FILE", "/Reports/final.txt", "/Reports/draft.txt", 6},
    };
    EXPECT_EQ(clogOps(), want);
}

TEST_F(SampleStore, UserLogHoldsTheRestAboveTheCloudLog)
{
    const std::vector<Op> clog = clogOps();
    ASSERT_FALSE(clog.empty());
    const std::vector<Op> want = {
        {"UPLOAD_FILE", "/Reports/notes.txt", "", 8},
        {"DELETE_FILE", "/Reports/q1.txt", "", 9},
    };
    EXPECT_EQ(ulogOps(clog.back().id), want);
}

// The replay finds each upload's data by the record's ids, and each
// operation inside the new folder names the folder by the id the folder
// creation carries, so that the replay can map it to the cloud's id.
TEST_F(SampleStore, RecordsLeadToTheirDataAndTheNewFolder)
{
    std::vector<nlohmann::json> recs;
    clogOps(&recs);
    ASSERT_EQ(recs.size(), 4u);
    const std::string fid = recs[0]["fid"];
    std::map<std::string, std::string> dataOf;
    for (const hvsamplestore::Upload &u : hvsamplestore::uploads()) {
        EXPECT_EQ(hvtest::read_file(root + "/" + u.data_file), u.bytes) << u.cloud_path;
        dataOf[u.cloud_path] = u.data_file;
        EXPECT_TRUE(fs::is_regular_file(root + "/" + u.attr_object)) << u.attr_object;
    }
    for (size_t i = 1; i < recs.size(); i++)
        EXPECT_EQ(recs[i]["pfid"], fid) << recs[i];
    for (size_t i : {1, 2}) {
        const std::string g = recs[i]["gid"], e = recs[i]["eid"];
        const std::string want = "mdfs/transient/" + g.substr(0, 2) + "/" + g.substr(2, 2) + "/" +
                                 g.substr(4, 2) + "/" + g + "." + e;
        EXPECT_EQ(dataOf[recs[i]["path"]], want);
        EXPECT_TRUE(fs::is_regular_file(root + "/attrfs/" + g.substr(0, 2) + "/" + g.substr(2, 2) +
                                        "/" + g.substr(4, 2) + "/" + g));
    }
    // The rename names the uploaded draft.
    EXPECT_EQ(recs[3]["gid"], recs[2]["gid"]);
    EXPECT_TRUE(fs::is_directory(root + "/" + hvsamplestore::new_folder_meta()));
    EXPECT_TRUE(fs::is_directory(root + "/mdfs/eidmaps"));
    // The journals are the ones the superblock links.
    for (const char *j : {"ulog", "clog"})
        EXPECT_TRUE(fs::equivalent(root + "/mdfs/" + j, root + "/.super/" + j)) << j;
}

TEST_F(SampleStore, RefusesAFolderThatHoldsSomething)
{
    std::string why;
    EXPECT_EQ(hvsamplestore::write_store(root, &why), ENOTEMPTY);
    EXPECT_NE(why.find(root), std::string::npos) << why;
}

// The pending store: the folder creation, then every upload into it, in
// order and none pushed, each with its own data file and attribute object.
TEST_F(SampleStore, PendingStoreHoldsEveryUploadUnpushed)
{
    const std::string pending = dir / "pending";
    std::string why;
    constexpr ov_u64 kN = 300;
    ASSERT_EQ(hvsamplestore::write_pending_store(pending, kN, &why), 0) << why;
    root = pending;
    std::vector<nlohmann::json> recs;
    const std::vector<Op> ops = clogOps(&recs);
    ASSERT_EQ(ops.size(), kN + 1);
    EXPECT_EQ(ops[0], (Op{"CREATE_FOLDER", hvsamplestore::pending_folder(), "", 1}));
    const std::string fid = recs[0]["fid"];
    std::set<std::string> gids;
    for (ov_u64 i = 0; i < kN; i++) {
        const nlohmann::json &r = recs[i + 1];
        const std::string path =
            hvsamplestore::pending_folder() + "/" + hvsamplestore::pending_name(i);
        EXPECT_EQ(ops[i + 1], (Op{"UPLOAD_FILE", path, "", i + 2}));
        EXPECT_EQ(r["pfid"], fid) << r;
        const std::string g = r["gid"], e = r["eid"];
        EXPECT_TRUE(gids.insert(g).second) << g;
        const std::string levels =
            g.substr(0, 2) + "/" + g.substr(2, 2) + "/" + g.substr(4, 2) + "/";
        EXPECT_EQ(hvtest::read_file(pending + "/mdfs/transient/" + levels + g + "." + e),
                  hvsamplestore::pending_bytes(i))
            << path;
        EXPECT_TRUE(fs::is_regular_file(pending + "/attrfs/" + levels + g)) << path;
    }
    EXPECT_TRUE(fs::is_directory(pending + "/" + hvsamplestore::pending_folder_meta()));
    EXPECT_EQ(hvsamplestore::write_pending_store(pending, 1, &why), ENOTEMPTY);
}

}  // namespace
