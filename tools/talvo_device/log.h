#pragma once
// Every line the device writes goes to standard error: standard output
// carries only the information line.

namespace talvo_device {
namespace log {

// Points the library's level sinks and the app layer's log funnel (which
// the cipher helpers use) at standard error. The debug sink is set only when
// TALVO_DEVICE_DEBUG is set; a comma list there also enables those module
// tags ("http,wovp,net,object").
void install();

void line(const char* level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace log
}  // namespace talvo_device

#define DEV_DBG(fmt, ...) ::talvo_device::log::line("DBG", fmt, ##__VA_ARGS__)
#define DEV_INF(fmt, ...) ::talvo_device::log::line("INF", fmt, ##__VA_ARGS__)
#define DEV_WRN(fmt, ...) ::talvo_device::log::line("WRN", fmt, ##__VA_ARGS__)
#define DEV_ERR(fmt, ...) ::talvo_device::log::line("ERR", fmt, ##__VA_ARGS__)
