// The PTP choices of the desktop app: the interface kept in "ptp-interface.json" in the data
// directory (read back at each start into the server's "packet_observer"), the interfaces that
// can carry IPv4 multicast, and the PTP socket service's systemd unit with its enable and disable
// through pkexec. Plain functions; the dialogs that use them run on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

inline constexpr std::string_view kPtpInterfaceFile = "ptp-interface.json";
inline constexpr std::string_view kPtpSocketUnit = "tolvane-ptp-sockets.socket";

// 1 to 15 bytes of letters, digits, "_", ".", ":" and "-".
bool valid_ptp_interface_name(std::string_view name);
// The saved choice in `data_dir`, or none for a missing, unreadable or invalid file and null.
std::optional<std::string> read_ptp_interface(const std::string& data_dir);
// Replaces the saved choice atomically with the name, or null for none; the error text on failure.
std::optional<std::string> write_ptp_interface(const std::string& data_dir,
                                               const std::optional<std::string>& name);

// The names of interfaces with an IPv4 address and the multicast flag, each once, in ascending
// order.
std::vector<std::string> multicast_ipv4_interfaces();
// The names a chooser offers after "Disabled": the interfaces, and a saved choice that is not
// among them at the end.
std::vector<std::string> ptp_choice_names(std::vector<std::string> interfaces,
                                          const std::optional<std::string>& current);

// The socket unit's state as systemd reports it.
enum class PtpServiceState { NotRegistered, Enabled, NotFound, Other };
// Whether the unit file is installed in one of systemd's unit directories under `root` ("" for the
// running system).
bool ptp_service_available(const std::string& root = "");
// Reads `systemctl is-enabled` of the unit.
PtpServiceState ptp_service_state();
// `pkexec systemctl enable --now` (or disable --now) of the unit; the error text on failure.
std::optional<std::string> set_ptp_service_enabled(bool enabled);

// Runs a program with arguments and no shell, waits for it, and gives its exit status (or 128 +
// the signal) and its standard output and standard error together.
struct CommandOutcome {
  int status = -1;
  std::string output;
};
std::optional<CommandOutcome> run_command(const std::vector<std::string>& argv);

}  // namespace desktop
