// Hand-off of alerts to the alert channel, from which a poster (outside this
// system's files) sends them to the service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hverr/hverr.h"
#include "hvchan/chan.h"

namespace hvalert {

struct HvAlertInfo {
    int Lineno = 0;
    int Errno = 0;
    std::string Alertname;
    std::string Module;
    std::string Filename;
    std::string Level;
    std::string AlertMsg;
};

struct HvAlertConfig {
    std::string HvAlertCfsUrl;  // where alerts are posted
    std::string HvAlertDevId;
    std::function<std::string()> HvAlertToken;  // the current access token
    // The posting call: five texts and one value.
    std::function<void(const std::string &, const std::string &, const std::string &,
                       const std::string &, const std::string &, const HvAlertInfo &)>
        HvAlertApi;
    std::shared_ptr<hvchan::Chan<HvAlertInfo>> HvAlertChan;
};

// The one alert configuration, absent unless something installs it.
std::shared_ptr<HvAlertConfig> hva();
void SetHva(std::shared_ptr<HvAlertConfig> cfg);

// Puts the alert on the configured channel, waiting until it is accepted.
// Without a configuration or channel: the error "HvAlertConfig not
// initialized", and nothing is put anywhere.
hverr::error SendAlert(const std::string &alertname, const std::string &module,
                       const std::string &filename, const std::string &level, int lineno,
                       int errnum, const std::string &msg);

}  // namespace hvalert
