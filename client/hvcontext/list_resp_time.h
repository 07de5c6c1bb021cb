// The timing profile of one folder listing, carried in the HTTP log record
// under "list_prof". The listing code of a later part of the client fills it.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace hvcontext {

struct ApiProf {
    uint64_t count = 0;
    uint64_t usec = 0;
};

struct ListRespTime {
    bool Cached = false;
    uint64_t ProfLevel = 0;
    uint64_t ApiEnter = 0;      // entry into the engine call
    uint64_t ApiExit = 0;       // exit from it
    uint64_t ClientReturn = 0;  // return to the client layer
    int64_t GetPerm = 0;
    int64_t LsObject = 0;
    int64_t LsFolder = 0;
    int64_t JsonEncoder = 0;
    int64_t ReqCnt = 0;
    ApiProf Api, FbufBypath, FbufByfid, FbufByinode, ApplyMimo, CfsResp, CfsLimit, DiffCffl,
        ReadCffl, WriteCffl, FsyncCffl, MoveStageCffl, MvIndiffCffl;
};

// The object written under "list_prof", keys in their fixed order.
nlohmann::ordered_json ToJson(const ListRespTime &t);

}  // namespace hvcontext
