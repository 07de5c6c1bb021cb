/*
 * Keeps one shared alert configuration behind a mutex, and SendAlert turns its arguments into a
 * record for that configuration's channel.
 */
#include "hvalert/hvalert.h"

#include <mutex>

namespace hvalert {
namespace {

std::mutex hva_mu;  // guards hva_cfg
std::shared_ptr<HvAlertConfig> hva_cfg;

}  // namespace

std::shared_ptr<HvAlertConfig> hva()
{
    std::lock_guard lk(hva_mu);
    return hva_cfg;
}

void SetHva(std::shared_ptr<HvAlertConfig> cfg)
{
    std::lock_guard lk(hva_mu);
    hva_cfg = std::move(cfg);
}

hverr::error SendAlert(const std::string &alertname, const std::string &module,
                       const std::string &filename, const std::string &level, int lineno,
                       int errnum, const std::string &msg)
{
    // This reference keeps the configuration alive if SetHva replaces it during a waiting send,
    // and hva_mu is already free by then.
    std::shared_ptr<HvAlertConfig> cfg = hva();
    if (!cfg || !cfg->HvAlertChan)
        return hverr::error::New("HvAlertConfig not initialized");
    HvAlertInfo info{lineno, errnum, alertname, module, filename, level, msg};
    if (!cfg->HvAlertChan->Send(std::move(info)))
        return hverr::error::New("alert channel closed");
    return {};
}

}  // namespace hvalert
