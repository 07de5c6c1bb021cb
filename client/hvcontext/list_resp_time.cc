/*
 * Copies one listing profile field by field into a JSON object. Each ApiProf pair goes through the
 * same local lambda and becomes a small nested object, while the flag and the plain numbers are
 * stored as they are.
 */
#include "hvcontext/list_resp_time.h"

namespace hvcontext {

nlohmann::ordered_json ToJson(const ListRespTime &t)
{
    auto prof = [](const ApiProf &p) {
        nlohmann::ordered_json j;
        j["count"] = p.count;
        j["usec"] = p.usec;
        return j;
    };
    // ordered_json keeps keys in insertion order, so the order of these assignments is the order
    // in the output. Fields left at zero are written too.
    nlohmann::ordered_json j;
    j["cached"] = t.Cached;
    j["prof_level"] = t.ProfLevel;
    j["api_enter_time"] = t.ApiEnter;
    j["api_exit_time"] = t.ApiExit;
    j["client_return_time"] = t.ClientReturn;
    j["get_perm"] = t.GetPerm;
    j["ls_object"] = t.LsObject;
    j["ls_folder"] = t.LsFolder;
    j["json_encoder"] = t.JsonEncoder;
    j["req_cnt"] = t.ReqCnt;
    // An Api with count 2 and usec 150 becomes "api":{"count":2,"usec":150}.
    j["api"] = prof(t.Api);
    j["fbuf_bypath"] = prof(t.FbufBypath);
    j["fbuf_byfid"] = prof(t.FbufByfid);
    j["fbuf_byinode"] = prof(t.FbufByinode);
    j["apply_mimo"] = prof(t.ApplyMimo);
    j["cfs_resp"] = prof(t.CfsResp);
    j["cfs_limit"] = prof(t.CfsLimit);
    j["diff_cffl"] = prof(t.DiffCffl);
    j["read_cffl"] = prof(t.ReadCffl);
    j["write_cffl"] = prof(t.WriteCffl);
    j["fsync_cffl"] = prof(t.FsyncCffl);
    j["move_stage_cffl"] = prof(t.MoveStageCffl);
    j["mv_indiff_cffl"] = prof(t.MvIndiffCffl);
    return j;
}

}  // namespace hvcontext
