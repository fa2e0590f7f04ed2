// The desktop app TolvaneMonitor on GTK 3 and WebKitGTK: the window with its menu bar, the status
// view, the web view of the running server with its login script, navigation and download rules,
// the "monitorPcmFile" channel's window side, and the PTP dialogs. The logic behind them lives in
// the toolkit-free modules beside this file; everything here runs on the GTK main thread.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ptp.hpp"
#include "desktop/save_channel.hpp"
#include "desktop/supervisor.hpp"
#include "desktop/web_rules.hpp"

namespace desktop {

namespace {

constexpr char kWindowTitle[] = "Tolvane Monitor";
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 850;
constexpr int kStatusMargin = 24;
constexpr char kStarting[] = "Starting Tolvane Monitor…";
constexpr char kChannelName[] = "monitorPcmFile";

constexpr char kPtpInterfaceTitle[] = "PTP Interface";
constexpr char kPtpInterfaceText[] =
    "Choose an interface for passive IPv4 multicast PTP observation. Quit and reopen Monitor to "
    "apply the change.";
constexpr char kPtpDisabled[] = "Disabled";
constexpr char kPtpServiceTitle[] = "PTP Socket Service";
constexpr char kPtpServiceUnavailable[] = "PTP Socket Service is unavailable";
constexpr char kPtpServiceEnableText[] =
    "Enable the service to observe PTP multicast on UDP 319 and 320. Linux may ask for approval. "
    "Quit and reopen Monitor after enabling it.";
constexpr char kPtpServiceEnabledText[] =
    "The service opens multicast UDP 319 and 320 for passive observation. Quit and reopen Monitor "
    "after changing its availability.";
constexpr char kPtpServiceNotFound[] = "Linux did not find the bundled service.";

#ifdef TOLVANE_DESKTOP_TEST_HOOKS
// The test build only: a script evaluated in the page after each load, its results, the path the
// file choosers answer with, the names downloads are offered under, and a PTP choice to save.
std::string test_variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}
#endif

// The main thread's queue on the GLib main context: idle callbacks of one priority run in the
// order they were added, from any thread.
class GtkMainQueue final : public MainQueue {
 public:
  void post(std::move_only_function<void()> work) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_once,
                    new std::move_only_function<void()>(std::move(work)), nullptr);
  }
  void post_after(std::chrono::milliseconds delay, std::move_only_function<void()> work) override {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &run_once,
                       new std::move_only_function<void()>(std::move(work)), nullptr);
  }

 private:
  static gboolean run_once(gpointer data) {
    std::unique_ptr<std::move_only_function<void()>> work(
        static_cast<std::move_only_function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
  }
};

class MonitorApp final : public SupervisorHost, public SaveChannelHost {
 public:
  MonitorApp() {
    auto root = find_data_root();
    SupervisorOptions options;
    if (root) options.data_root = *root;
    options.server = server_beside_executable();
    data_root_error_ = root ? std::string() : root.error();
    supervisor_ = Supervisor::create(queue_, *this, std::move(options));
  }

  void launch() {
    build_window();
    show_status(kStarting);
    std::expected<void, std::string> started =
        data_root_error_.empty()
            ? supervisor_->start_monitor()
            : std::expected<void, std::string>(std::unexpected(data_root_error_));
    if (!started) show_status(std::string(kStartFailed) + "\n" + started.error());
#ifdef TOLVANE_DESKTOP_TEST_HOOKS
    if (!test_variable("TOLVANE_DESKTOP_TEST_PTP_CHOICE").empty()) choose_ptp_interface();
#endif
  }

  // A quit from the menu, the window's close button or a termination signal.
  void request_quit() {
    if (supervisor_->should_terminate() == Supervisor::TerminateAnswer::Now) gtk_main_quit();
  }

  // SupervisorHost
  void show_status(const std::string& text) override {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_start(label, kStatusMargin);
    gtk_widget_set_margin_end(label, kStatusMargin);
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    gtk_widget_set_vexpand(label, TRUE);
    gtk_widget_set_hexpand(label, TRUE);
    set_content(label);
  }

  void open_web_view(const std::string& origin, std::string token) override {
    if (window_ == nullptr) return;
    origin_ = origin;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = login_script(origin, token);
    token.assign(token.size(), '\0');
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    script.assign(script.size(), '\0');

    save_ = SaveChannel::create(*this);
    g_signal_connect(content, "script-message-with-reply-received::monitorPcmFile",
                     G_CALLBACK(&MonitorApp::on_save_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannelName,
                                                                           nullptr);
    // Cookies, storage and caches live in memory only and vanish with the web view.
    context_ = webkit_web_context_new_ephemeral();
    g_signal_connect(context_, "download-started", G_CALLBACK(&MonitorApp::on_download_started),
                     this);
    web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                        "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_ref_sink(web_);
    g_signal_connect(web_, "decide-policy", G_CALLBACK(&MonitorApp::on_decide_policy), this);
    g_signal_connect(web_, "load-changed", G_CALLBACK(&MonitorApp::on_load_changed), this);
    g_signal_connect(web_, "web-process-terminated", G_CALLBACK(&MonitorApp::on_process_ended),
                     this);
    // The page gets no new windows and no script dialogs.
    g_signal_connect(web_, "create", G_CALLBACK(&MonitorApp::on_create), this);
    g_signal_connect(web_, "script-dialog", G_CALLBACK(&MonitorApp::on_script_dialog), this);
    g_signal_connect(web_, "run-file-chooser", G_CALLBACK(&MonitorApp::on_file_chooser), this);
    set_content(GTK_WIDGET(web_));
    WebKitURIRequest* request = webkit_uri_request_new(origin.c_str());
    webkit_web_view_load_request(web_, request);
    g_object_unref(request);
  }

  void drop_web_view() override {
    if (web_ != nullptr) {
      g_signal_handlers_disconnect_by_data(web_, this);
      webkit_web_view_stop_loading(web_);
      if (content_ != nullptr && gtk_bin_get_child(GTK_BIN(content_)) == GTK_WIDGET(web_))
        gtk_container_remove(GTK_CONTAINER(content_), GTK_WIDGET(web_));
      g_object_unref(web_);
      web_ = nullptr;
    }
    if (context_ != nullptr) {
      g_signal_handlers_disconnect_by_data(context_, this);
      g_object_unref(context_);
      context_ = nullptr;
    }
    save_.reset();
  }

  void stop_loading() override {
    if (web_ != nullptr) webkit_web_view_stop_loading(web_);
  }

  void close_save(std::move_only_function<void()> completion) override {
    if (save_) {
      save_->close(std::move(completion));
    } else if (completion) {
      completion();
    }
  }

  void reply_terminate() override {
    gtk_main_quit();
  }

  // SaveChannelHost
  bool has_window() override {
    return window_ != nullptr;
  }

  void show_save_dialog(const std::string& name,
                        std::move_only_function<void(std::optional<std::string>)> done) override {
    dialog_done_ = std::move(done);
#ifdef TOLVANE_DESKTOP_TEST_HOOKS
    if (std::string path = test_variable("TOLVANE_DESKTOP_TEST_CHOOSER_PATH"); !path.empty()) {
      record_offer(name);
      queue_.post([this, path] { end_save_dialog(path); });
      return;
    }
#endif
    dialog_ = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(window_),
                                          GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_);
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    allow_only_extension(chooser, name.substr(name.rfind('.') + 1));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog_), TRUE);
    g_signal_connect(dialog_, "response", G_CALLBACK(&MonitorApp::on_save_dialog_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog_));
  }

  void cancel_save_dialog() override {
    if (dialog_ != nullptr) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog_));
    end_save_dialog(std::nullopt);
  }

  void post(std::move_only_function<void()> work) override {
    queue_.post(std::move(work));
  }

 private:
  void build_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&MonitorApp::on_delete), this);

    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
    GtkWidget* bar = gtk_menu_bar_new();

    GtkWidget* app_menu = gtk_menu_new();
    if (ptp_service_available())
      add_item(app_menu, "PTP Socket Service…", &MonitorApp::on_manage_ptp_service, nullptr, 0);
    add_item(app_menu, "PTP Interface…", &MonitorApp::on_choose_ptp_interface, nullptr, 0);
    add_item(app_menu, "Quit Tolvane Monitor", &MonitorApp::on_quit, accelerators, GDK_KEY_q);
    GtkWidget* app_item = gtk_menu_item_new_with_label(kWindowTitle);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(app_item), app_menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), app_item);

    GtkWidget* edit_menu = gtk_menu_new();
    add_item(edit_menu, "Copy", &MonitorApp::on_copy, accelerators, GDK_KEY_c);
    add_item(edit_menu, "Paste", &MonitorApp::on_paste, accelerators, GDK_KEY_v);
    add_item(edit_menu, "Select All", &MonitorApp::on_select_all, accelerators, GDK_KEY_a);
    GtkWidget* edit_item = gtk_menu_item_new_with_label("Edit");
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(edit_item), edit_menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), edit_item);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    content_ = gtk_event_box_new();
    gtk_box_pack_start(GTK_BOX(box), content_, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void add_item(GtkWidget* menu, const char* title, void (*action)(GtkMenuItem*, gpointer),
                GtkAccelGroup* accelerators, guint key) {
    GtkWidget* item = gtk_menu_item_new_with_label(title);
    g_signal_connect(item, "activate", G_CALLBACK(action), this);
    // Ctrl takes the place of the Command key.
    if (accelerators != nullptr)
      gtk_widget_add_accelerator(item, "activate", accelerators, key, GDK_CONTROL_MASK,
                                 GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }

  void set_content(GtkWidget* widget) {
    if (content_ == nullptr) return;
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(content_)); old != nullptr)
      gtk_container_remove(GTK_CONTAINER(content_), old);
    gtk_container_add(GTK_CONTAINER(content_), widget);
    gtk_widget_show_all(content_);
  }

  static void allow_only_extension(GtkFileChooser* chooser, const std::string& extension) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string pattern = "*." + extension;
    gtk_file_filter_set_name(filter, pattern.c_str());
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    std::string upper = "*.";
    for (char c : extension) upper.push_back(static_cast<char>(g_ascii_toupper(c)));
    gtk_file_filter_add_pattern(filter, upper.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }

  void end_save_dialog(std::optional<std::string> path) {
    if (dialog_ != nullptr) {
      g_signal_handlers_disconnect_by_data(dialog_, this);
      g_object_unref(dialog_);
      dialog_ = nullptr;
    }
    if (auto done = std::exchange(dialog_done_, nullptr)) done(std::move(path));
  }

  static void on_save_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<MonitorApp*>(data);
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
        path = name;
        g_free(name);
      }
    }
    self->end_save_dialog(std::move(path));
  }

  // The channel accepts a message only while the web view's page is on the server's origin; the
  // navigation rules keep every frame of that page on the same origin.
  static gboolean on_save_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<MonitorApp*>(data);
    bool sender_ok = false;
    if (self->web_ != nullptr && self->save_) {
      const gchar* uri = webkit_web_view_get_uri(self->web_);
      auto page = uri == nullptr ? std::nullopt : origin_of(uri);
      auto server = origin_of(self->origin_);
      sender_ok = page && server && *page == *server;
    }
    gchar* json = jsc_value_to_json(value, 0);
    std::string body = json == nullptr ? std::string() : std::string(json);
    g_free(json);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    auto answer = [reply, context](SaveReply result) {
      if (result.value) {
        std::string text = result.value->dump();
        JSCValue* returned = jsc_value_new_from_json(context, text.c_str());
        webkit_script_message_reply_return_value(reply, returned);
        g_object_unref(returned);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (!self->save_) {
      answer(SaveReply{std::nullopt, "Audio save request unavailable."});
      return TRUE;
    }
    self->save_->receive(sender_ok, body, std::move(answer));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<MonitorApp*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_download(decision);
      return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request == nullptr ? nullptr : webkit_uri_request_get_uri(request);
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    NavigationDecision decided =
        uri == nullptr || self->origin_.empty()
            ? NavigationDecision::Cancel
            : decide_navigation(uri, self->origin_, new_window, true, false);
    if (decided == NavigationDecision::Allow)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<MonitorApp*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      if (self->save_) self->save_->close();
    }
#ifdef TOLVANE_DESKTOP_TEST_HOOKS
    if (event == WEBKIT_LOAD_FINISHED) self->run_test_script(web);
#else
    (void)web;
#endif
  }

  static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<MonitorApp*>(data);
    if (self->save_) self->save_->close();
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
  }
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) {
    return TRUE;
  }
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<MonitorApp*>(data);
    // Only downloads of this web view's page: anything else is refused.
    if (webkit_download_get_web_view(download) != self->web_) {
      webkit_download_cancel(download);
      return;
    }
    self->downloads_.push_back(download);
    g_signal_connect(download, "decide-destination", G_CALLBACK(&MonitorApp::on_decide_destination),
                     self);
    g_signal_connect(download, "finished", G_CALLBACK(&MonitorApp::on_download_ended), self);
    g_signal_connect(download, "failed", G_CALLBACK(&MonitorApp::on_download_failed), self);
  }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* self = static_cast<MonitorApp*>(data);
    WebKitURIResponse* response = webkit_download_get_response(download);
    const gchar* mime = response == nullptr ? nullptr : webkit_uri_response_get_mime_type(response);
    DownloadOffer offer =
        download_offer(suggested == nullptr ? "" : suggested, mime == nullptr ? "" : mime);
    std::optional<std::string> path;
#ifdef TOLVANE_DESKTOP_TEST_HOOKS
    if (std::string answer = test_variable("TOLVANE_DESKTOP_TEST_DOWNLOAD_PATH"); !answer.empty()) {
      self->record_offer(offer.name + (offer.extension ? " " + *offer.extension : std::string()));
      path = answer;
    } else
#endif
    {
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          nullptr, GTK_WINDOW(self->window_), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), offer.name.c_str());
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      if (offer.extension) allow_only_extension(GTK_FILE_CHOOSER(chooser), *offer.extension);
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
          path = name;
          g_free(name);
        }
      }
      g_object_unref(chooser);
    }
    if (!path) {
      webkit_download_cancel(download);
      return TRUE;
    }
    webkit_download_set_allow_overwrite(download, TRUE);
    gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri != nullptr ? uri : path->c_str());
    g_free(uri);
    return TRUE;
  }

  static void on_download_ended(WebKitDownload* download, gpointer data) {
    auto* self = static_cast<MonitorApp*>(data);
    std::erase(self->downloads_, download);
    g_signal_handlers_disconnect_by_data(download, self);
  }
  static void on_download_failed(WebKitDownload* download, GError*, gpointer data) {
    on_download_ended(download, data);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<MonitorApp*>(data)->request_quit();
    return TRUE;
  }
  static void on_quit(GtkMenuItem*, gpointer data) {
    static_cast<MonitorApp*>(data)->request_quit();
  }
  static void on_copy(GtkMenuItem*, gpointer data) {
    editing(data, WEBKIT_EDITING_COMMAND_COPY);
  }
  static void on_paste(GtkMenuItem*, gpointer data) {
    editing(data, WEBKIT_EDITING_COMMAND_PASTE);
  }
  static void on_select_all(GtkMenuItem*, gpointer data) {
    editing(data, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  }
  static void editing(gpointer data, const char* command) {
    auto* self = static_cast<MonitorApp*>(data);
    if (self->web_ != nullptr) webkit_web_view_execute_editing_command(self->web_, command);
  }
  static void on_choose_ptp_interface(GtkMenuItem*, gpointer data) {
    static_cast<MonitorApp*>(data)->choose_ptp_interface();
  }
  static void on_manage_ptp_service(GtkMenuItem*, gpointer data) {
    static_cast<MonitorApp*>(data)->manage_ptp_service();
  }

  void alert(const char* message, const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", message);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  // Runs a two-button alert; true for the first button.
  bool ask(const char* message, const char* text, const char* first, const char* second) {
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "%s", message);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), second, GTK_RESPONSE_CANCEL, first,
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    bool first_chosen = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(dialog);
    return first_chosen;
  }

  void choose_ptp_interface() {
    const auto& data = supervisor_->app_data();
    if (!data) return;
    auto current = read_ptp_interface(*data);
    std::vector<std::string> names = ptp_choice_names(multicast_ipv4_interfaces(), current);
    std::optional<std::optional<std::string>> choice;
#ifdef TOLVANE_DESKTOP_TEST_HOOKS
    if (std::string wanted = test_variable("TOLVANE_DESKTOP_TEST_PTP_CHOICE"); !wanted.empty()) {
      if (wanted == kPtpDisabled)
        choice = std::optional<std::string>();
      else if (std::find(names.begin(), names.end(), wanted) != names.end())
        choice = std::optional<std::string>(wanted);
    } else
#endif
    {
      GtkWidget* dialog =
          gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                 GTK_BUTTONS_NONE, "%s", kPtpInterfaceTitle);
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kPtpInterfaceText);
      GtkWidget* picker = gtk_combo_box_text_new();
      gtk_widget_set_size_request(picker, 235, 28);
      gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(picker), kPtpDisabled);
      int selected = 0;
      for (std::size_t i = 0; i < names.size(); ++i) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(picker), names[i].c_str());
        if (current && names[i] == *current) selected = static_cast<int>(i) + 1;
      }
      gtk_combo_box_set_active(GTK_COMBO_BOX(picker), selected);
      GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
      gtk_box_pack_end(GTK_BOX(area), picker, FALSE, FALSE, 0);
      gtk_widget_show(picker);
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "Save",
                             GTK_RESPONSE_ACCEPT, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        int index = gtk_combo_box_get_active(GTK_COMBO_BOX(picker));
        if (index <= 0)
          choice = std::optional<std::string>();
        else
          choice = std::optional<std::string>(names[static_cast<std::size_t>(index - 1)]);
      }
      gtk_widget_destroy(dialog);
    }
    if (!choice) return;
    if (auto failed = write_ptp_interface(*data, *choice)) alert(kPtpInterfaceTitle, *failed);
  }

  void manage_ptp_service() {
    if (!ptp_service_available()) return;
    switch (ptp_service_state()) {
      case PtpServiceState::NotRegistered:
      case PtpServiceState::NotFound:
        if (ask(kPtpServiceTitle, kPtpServiceEnableText, "Enable", "Cancel")) {
          if (auto failed = set_ptp_service_enabled(true)) alert(kPtpServiceUnavailable, *failed);
        }
        break;
      case PtpServiceState::Enabled:
        if (!ask(kPtpServiceTitle, kPtpServiceEnabledText, "Done", "Disable")) {
          if (auto failed = set_ptp_service_enabled(false)) alert(kPtpServiceUnavailable, *failed);
        }
        break;
      case PtpServiceState::Other:
        alert(kPtpServiceUnavailable, kPtpServiceNotFound);
        break;
    }
  }

#ifdef TOLVANE_DESKTOP_TEST_HOOKS
  void record_offer(const std::string& name) {
    std::string path = test_variable("TOLVANE_DESKTOP_TEST_OFFERS");
    if (path.empty()) return;
    std::ofstream out(path, std::ios::app);
    out << name << '\n';
  }

  // Evaluates the test script as the body of an async function and appends its JSON result as
  // one line; when asked, writes a snapshot of the view as PNG after each result.
  void run_test_script(WebKitWebView* web) {
    std::string path = test_variable("TOLVANE_DESKTOP_TEST_SCRIPT");
    if (path.empty()) return;
    std::ifstream in(path);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    webkit_web_view_call_async_javascript_function(web, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, &MonitorApp::on_test_result, this);
  }

  static void on_test_result(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<MonitorApp*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    std::string line;
    if (value != nullptr) {
      gchar* json = jsc_value_to_json(value, 0);
      line = json == nullptr ? "null" : json;
      g_free(json);
      g_object_unref(value);
    } else {
      line = std::string("{\"error\":") + nlohmann::json(error ? error->message : "").dump() + "}";
      if (error != nullptr) g_error_free(error);
    }
    if (std::string out = test_variable("TOLVANE_DESKTOP_TEST_RESULT"); !out.empty()) {
      std::ofstream file(out, std::ios::app);
      file << line << '\n';
    }
    if (self->web_ != nullptr && WEBKIT_WEB_VIEW(source) == self->web_ &&
        !test_variable("TOLVANE_DESKTOP_TEST_SNAPSHOT").empty())
      webkit_web_view_get_snapshot(self->web_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                   WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &MonitorApp::on_snapshot,
                                   nullptr);
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (surface == nullptr) return;
    std::string path = test_variable("TOLVANE_DESKTOP_TEST_SNAPSHOT");
    std::string temporary = path + ".tmp";
    if (cairo_surface_write_to_png(surface, temporary.c_str()) == CAIRO_STATUS_SUCCESS)
      std::rename(temporary.c_str(), path.c_str());
    cairo_surface_destroy(surface);
  }
#endif

  GtkMainQueue queue_;
  std::shared_ptr<Supervisor> supervisor_;
  std::string data_root_error_;
  GtkWidget* window_ = nullptr;
  GtkWidget* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* web_ = nullptr;
  std::string origin_;
  std::shared_ptr<SaveChannel> save_;
  GtkFileChooserNative* dialog_ = nullptr;
  std::move_only_function<void(std::optional<std::string>)> dialog_done_;
  std::vector<WebKitDownload*> downloads_;
};

gboolean on_termination_signal(gpointer data) {
  static_cast<MonitorApp*>(data)->request_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

}  // namespace desktop

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_set_application_name(desktop::kWindowTitle);
  auto app = std::make_unique<desktop::MonitorApp>();
  // A session's logout or a kill from the terminal quits like the menu: the server gets its
  // graceful stop first.
  g_unix_signal_add(SIGTERM, &desktop::on_termination_signal, app.get());
  g_unix_signal_add(SIGINT, &desktop::on_termination_signal, app.get());
  app->launch();
  gtk_main();
  return 0;
}
