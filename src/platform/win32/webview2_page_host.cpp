// The launcher's window on Windows: a borderless window whose whole client area is a WebView2
// view showing the page. The view is created in steps (environment, controller, view), each
// answered later on this thread; the first step that fails is reported to the window mode, which
// shows the message box and closes the window.
//
// Everything here runs on the thread that called open() (a single-threaded COM apartment),
// except post_wakeup(), post_close() and post_restore(), which only post window messages.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "WebView2.h"
#include "platform/page_host.h"
#include "platform/platform.h"
#include "platform/win32/launcher_window.h"
#include "platform/win32/webview2_handlers.h"
#include "platform/win32/webview2_page_host.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {
namespace {

using win32::ComReference;

constexpr const wchar_t* kWindowClass = win32::kLauncherWindowClass;
constexpr UINT kHostEventsMessage = WM_APP + 0x65;  // the page's events are waiting
constexpr UINT kRestoreMessage = WM_APP + 0x66;     // bring the window back (the game ended)
constexpr UINT kViewFailedMessage = WM_APP + 0x67;  // a step of the view's creation failed
// WM_APP + 0x68 is win32::kRaiseMessage: another start of the launcher asks for the front.
constexpr UINT kProgressMessage = WM_APP + 0x69;      // the taskbar's progress: wParam, below
constexpr UINT kNotifyMessage = WM_APP + 0x6A;        // a notification is waiting in notice_
constexpr UINT kTrayIconMessage = WM_APP + 0x6B;      // the notification area's icon was used
constexpr WPARAM kNoProgress = static_cast<WPARAM>(-1);
constexpr ULONGLONG kProgressSteps = 10000;  // the taskbar's progress in hundredths of a per cent
constexpr UINT kTrayIconId = 1;
constexpr int kIconResource = 101;
constexpr int kPageResource = 201;
constexpr wchar_t kLoaderFileName[] = L"WebView2Loader.dll";

using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

std::wstring wide(const std::string& text) { return win32::utf8_to_wide(text); }

// The page, embedded in the executable as resource 201 (RCDATA), UTF-8.
std::string load_ui_page() {
  const HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(kPageResource),
                                      MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (found == nullptr) return "<html><body>Missing UI resource</body></html>";
  const HGLOBAL loaded = ::LoadResource(nullptr, found);
  if (loaded == nullptr) return {};
  const DWORD size = ::SizeofResource(nullptr, found);
  const void* bytes = ::LockResource(loaded);
  if (bytes == nullptr || size == 0) return {};
  return std::string(static_cast<const char*>(bytes), size);
}

// WebView2Loader.dll from the launcher's own folder, never from the current folder or PATH; what
// it needs comes from that folder and the system's.
HMODULE load_loader(HRESULT& result) {
  std::wstring path = wide(executable_path());
  const auto separator = path.find_last_of(L"\\/");
  path = (separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1)) +
         kLoaderFileName;
  const HMODULE loader = ::LoadLibraryExW(
      path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  result = loader == nullptr ? HRESULT_FROM_WIN32(::GetLastError()) : S_OK;
  return loader;
}

// "CreateWindow failed with error 8 (Not enough memory resources are available to process this
// command)": the call and the system's error code with its text.
std::string failed_call(const char* call, DWORD code) {
  std::string text = std::string(call) + " failed with error " + std::to_string(code);
  if (code == ERROR_SUCCESS) return text + " (the system gave no reason)";
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring reason = length > 0 && message != nullptr ? std::wstring(message, length) : L"";
  if (message != nullptr) ::LocalFree(message);
  while (!reason.empty() && (reason.back() == L'\r' || reason.back() == L'\n' ||
                             reason.back() == L' ' || reason.back() == L'.')) {
    reason.pop_back();
  }
  return reason.empty() ? text : text + " (" + win32::wide_to_utf8(reason) + ")";
}

class WebView2PageHost final : public PageHost {
 public:
  WebView2PageHost() = default;
  WebView2PageHost(const WebView2PageHost&) = delete;
  WebView2PageHost& operator=(const WebView2PageHost&) = delete;
  ~WebView2PageHost() override;

  bool open(const PageWindowOptions& options, const PageHostHandlers& handlers,
            std::string& error) override;
  bool view_ready() const override { return view_ready_; }
  void execute_script(const std::string& script) override;
  void post_wakeup() override;
  void post_close() override;
  void begin_move_drag() override;
  void minimize() override;
  void post_restore() override;
  void show_error_dialog(const std::string& caption, const std::string& text) override;
  bool choose_folder(const std::string& title, const std::string& start_folder,
                     std::string& chosen) override;
  int run() override;
  void release_view() override;
  bool minimized() const override;
  void post_notification(const std::string& title, const std::string& body) override;
  void post_taskbar_progress(double fraction) override;

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l);
  LRESULT handle(UINT message, WPARAM w, LPARAM l);
  bool create_window(std::string& error);
  void start_view();
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* arguments);
  void report_failure(const char* step, HRESULT result);
  void fit_view();
  void bring_to_front();
  void make_taskbar_list();
  void show_progress(WPARAM steps);
  void show_notification();
  void remove_tray_icon();

  HWND window_ = nullptr;
  PageWindowOptions options_;
  PageHostHandlers handlers_;
  HMODULE loader_ = nullptr;
  ComReference<ICoreWebView2Controller> controller_;
  ComReference<ICoreWebView2> view_;
  bool view_ready_ = false;
  bool com_ready_ = false;
  PageHostFailure failure_;  // the step that failed, until its message is handled
  std::atomic<bool> wakeup_pending_{false};
  std::atomic<bool> minimized_{false};  // as the last WM_SIZE said; read from any thread
  HBRUSH background_ = nullptr;  // the page's colour, under the view until the page is drawn
  // The taskbar's button, once the shell has made it ("TaskbarButtonCreated").
  UINT taskbar_created_message_ = 0;
  ComReference<ITaskbarList3> taskbar_;
  bool taskbar_tried_ = false;
  // The notification waiting for the UI thread, and whether its icon is in the notification area.
  std::mutex notice_mutex_;
  std::wstring notice_title_;
  std::wstring notice_body_;
  bool tray_icon_shown_ = false;
};

WebView2PageHost::~WebView2PageHost() {
  release_view();
  if (window_ != nullptr) ::DestroyWindow(window_);
  taskbar_.reset();
  if (background_ != nullptr) ::DeleteObject(background_);
  if (com_ready_) ::CoUninitialize();
}

bool WebView2PageHost::open(const PageWindowOptions& options, const PageHostHandlers& handlers,
                            std::string& error) {
  options_ = options;
  handlers_ = handlers;
  // WebView2 and the folder dialog need a single-threaded apartment on the window's thread.
  com_ready_ = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  if (!create_window(error)) return false;
  start_view();
  return true;
}

bool WebView2PageHost::create_window(std::string& error) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
  window_class.hIconSm = window_class.hIcon;
  window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
  // The page's own colour from the window's first frame: no other colour flashes up before it.
  const std::uint32_t rgb = options_.background_rgb;
  background_ = ::CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
  window_class.hbrBackground =
      background_ != nullptr ? background_ : static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
  window_class.lpszClassName = kWindowClass;
  // Registered once per process; a second host finds the class there already.
  if (!::RegisterClassExW(&window_class)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_CLASS_ALREADY_EXISTS) {
      error = failed_call("RegisterClass", code);
      return false;
    }
  }
  // Borderless: the page draws its own title bar and buttons. The window's size is its client
  // area, centred on the primary monitor.
  taskbar_created_message_ = ::RegisterWindowMessageW(L"TaskbarButtonCreated");
  const int x = (::GetSystemMetrics(SM_CXSCREEN) - options_.width) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - options_.height) / 2;
  const std::wstring title = wide(options_.title);
  // Wine without a display fails the call without setting an error of its own.
  ::SetLastError(ERROR_SUCCESS);
  window_ = ::CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, title.c_str(),
                              WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU, x, y, options_.width,
                              options_.height, nullptr, nullptr, instance, this);
  if (window_ == nullptr) {
    error = failed_call("CreateWindow", ::GetLastError());
    return false;
  }
  // A launcher the player started with more rights than another start has still hears it, and
  // the shell's word on the taskbar button.
  ::ChangeWindowMessageFilterEx(window_, win32::kRaiseMessage, MSGFLT_ALLOW, nullptr);
  if (taskbar_created_message_ != 0) {
    ::ChangeWindowMessageFilterEx(window_, taskbar_created_message_, MSGFLT_ALLOW, nullptr);
  }
  ::ShowWindow(window_, SW_SHOW);
  ::UpdateWindow(window_);
  return true;
}

// The first step: the loader finds the installed runtime and makes the environment.
void WebView2PageHost::start_view() {
  HRESULT result = S_OK;
  loader_ = load_loader(result);
  if (loader_ == nullptr) {
    report_failure("CreateEnvironment", result);
    return;
  }
  const auto create = reinterpret_cast<CreateEnvironmentFunction>(
      reinterpret_cast<void*>(::GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) {
    report_failure("CreateEnvironment", HRESULT_FROM_WIN32(::GetLastError()));
    return;
  }
  auto* handler = new win32::EnvironmentCreatedHandler(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this](HRESULT done, ICoreWebView2Environment* environment) {
        return on_environment(done, environment);
      });
  result = create(nullptr, wide(options_.user_data_folder).c_str(), nullptr, handler);
  handler->Release();
  if (FAILED(result)) report_failure("CreateEnvironment", result);
}

HRESULT WebView2PageHost::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    report_failure("Environment", result);
    return S_OK;
  }
  auto* handler = new win32::ControllerCreatedHandler(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this](HRESULT done, ICoreWebView2Controller* controller) {
        return on_controller(done, controller);
      });
  // Failures arrive in the handler.
  environment->CreateCoreWebView2Controller(window_, handler);
  handler->Release();
  return S_OK;
}

HRESULT WebView2PageHost::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    report_failure("Controller", result);
    return S_OK;
  }
  controller_.keep(controller);
  // Runtimes since 1.0.774 draw this colour until the page is drawn, in place of white.
  ComReference<ICoreWebView2Controller2> coloured;
  if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                            reinterpret_cast<void**>(coloured.out()))) &&
      coloured) {
    const std::uint32_t rgb = options_.background_rgb;
    COREWEBVIEW2_COLOR colour{0xFF, static_cast<BYTE>((rgb >> 16) & 0xFF),
                              static_cast<BYTE>((rgb >> 8) & 0xFF), static_cast<BYTE>(rgb & 0xFF)};
    coloured->put_DefaultBackgroundColor(colour);
  }
  controller_->get_CoreWebView2(view_.out());
  if (!view_) {
    report_failure("Controller", E_NOINTERFACE);
    return S_OK;
  }
  ComReference<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.out())) && settings) {
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
  }
  fit_view();
  auto* handler = new win32::WebMessageHandler(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* arguments) {
        return on_web_message(arguments);
      });
  // Registered for the life of the view: the token is never needed.
  EventRegistrationToken token{};
  view_->add_WebMessageReceived(handler, &token);
  handler->Release();
  view_->NavigateToString(wide(load_ui_page()).c_str());
  view_ready_ = true;
  // Events queued before the view existed are delivered now.
  post_wakeup();
  return S_OK;
}

HRESULT WebView2PageHost::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* arguments) {
  LPWSTR text = nullptr;
  // Anything but a string is not a page message.
  if (arguments == nullptr || FAILED(arguments->TryGetWebMessageAsString(&text)) ||
      text == nullptr) {
    return S_OK;
  }
  const std::string message = win32::wide_to_utf8(text);
  ::CoTaskMemFree(text);
  if (handlers_.on_page_message) handlers_.on_page_message(message);
  return S_OK;
}

// Reported from the message loop, never from inside a WebView2 call or open().
void WebView2PageHost::report_failure(const char* step, HRESULT result) {
  failure_ = PageHostFailure{step, static_cast<std::uint32_t>(result), {}};
  ::PostMessageW(window_, kViewFailedMessage, 0, 0);
}

void WebView2PageHost::fit_view() {
  if (!controller_ || window_ == nullptr) return;
  RECT client{};
  ::GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

LRESULT CALLBACK WebView2PageHost::window_procedure(HWND window, UINT message, WPARAM w,
                                                    LPARAM l) {
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(l);
    ::SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* host = reinterpret_cast<WebView2PageHost*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (host == nullptr) return ::DefWindowProcW(window, message, w, l);
  if (message == WM_NCCREATE) host->window_ = window;
  return host->handle(message, w, l);
}

LRESULT WebView2PageHost::handle(UINT message, WPARAM w, LPARAM l) {
  if (message == taskbar_created_message_ && message != 0) {
    // The shell has (re)made the taskbar's button: the list that draws on it comes anew.
    taskbar_.reset();
    make_taskbar_list();
    return 0;
  }
  switch (message) {
    case WM_SIZE:
      minimized_ = w == SIZE_MINIMIZED;
      // Every size change, minimising and restoring included.
      fit_view();
      return 0;
    case kHostEventsMessage:
      // Cleared before the handler runs: an event posted meanwhile asks for a new wake-up.
      wakeup_pending_ = false;
      if (handlers_.on_wakeup) handlers_.on_wakeup();
      return 0;
    case kRestoreMessage:
      bring_to_front();
      return 0;
    case win32::kRaiseMessage:
      // Another start of the launcher, which let this process take the front.
      bring_to_front();
      return win32::kRaised;
    case kProgressMessage:
      show_progress(w);
      return 0;
    case kNotifyMessage:
      show_notification();
      return 0;
    case kTrayIconMessage:
      // The player chose the notification (or its icon): the window comes back. One that timed
      // out takes its icon with it.
      if (LOWORD(l) == NIN_BALLOONUSERCLICK || LOWORD(l) == WM_LBUTTONUP) bring_to_front();
      if (LOWORD(l) == NIN_BALLOONUSERCLICK || LOWORD(l) == NIN_BALLOONTIMEOUT) remove_tray_icon();
      return 0;
    case kViewFailedMessage:
      if (handlers_.on_view_failed) handlers_.on_view_failed(failure_);
      return 0;
    case WM_DESTROY:
      remove_tray_icon();
      if (handlers_.on_destroy) handlers_.on_destroy();
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      const HWND window = window_;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      return ::DefWindowProcW(window, message, w, l);
    }
    default:
      return ::DefWindowProcW(window_, message, w, l);
  }
}

void WebView2PageHost::execute_script(const std::string& script) {
  if (view_) view_->ExecuteScript(wide(script).c_str(), nullptr);
}

void WebView2PageHost::post_wakeup() {
  if (window_ != nullptr && !wakeup_pending_.exchange(true)) {
    ::PostMessageW(window_, kHostEventsMessage, 0, 0);
  }
}

void WebView2PageHost::post_close() {
  if (window_ != nullptr) ::PostMessageW(window_, WM_CLOSE, 0, 0);
}

void WebView2PageHost::post_restore() {
  if (window_ != nullptr) ::PostMessageW(window_, kRestoreMessage, 0, 0);
}

void WebView2PageHost::bring_to_front() {
  if (window_ == nullptr) return;
  ::ShowWindow(window_, ::IsIconic(window_) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(window_);
}

bool WebView2PageHost::minimized() const { return minimized_.load(); }

void WebView2PageHost::post_taskbar_progress(double fraction) {
  const WPARAM steps =
      fraction < 0 ? kNoProgress
                   : static_cast<WPARAM>((fraction > 1 ? 1.0 : fraction) * kProgressSteps);
  if (window_ != nullptr) ::PostMessageW(window_, kProgressMessage, steps, 0);
}

void WebView2PageHost::make_taskbar_list() {
  taskbar_tried_ = true;
  if (SUCCEEDED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ITaskbarList3, reinterpret_cast<void**>(taskbar_.out()))) &&
      FAILED(taskbar_->HrInit())) {
    taskbar_.reset();
  }
}

void WebView2PageHost::show_progress(WPARAM steps) {
  // A shell that never announced the button (an older one, or none) is asked once all the same.
  if (!taskbar_ && !taskbar_tried_) make_taskbar_list();
  if (!taskbar_ || window_ == nullptr) return;
  if (steps == kNoProgress) {
    taskbar_->SetProgressState(window_, TBPF_NOPROGRESS);
    return;
  }
  taskbar_->SetProgressState(window_, TBPF_NORMAL);
  taskbar_->SetProgressValue(window_, steps, kProgressSteps);
}

void WebView2PageHost::post_notification(const std::string& title, const std::string& body) {
  {
    const std::lock_guard<std::mutex> lock(notice_mutex_);
    notice_title_ = wide(title);
    notice_body_ = wide(body);
  }
  if (window_ != nullptr) ::PostMessageW(window_, kNotifyMessage, 0, 0);
}

// A balloon from the launcher's icon in the notification area; Windows 10 and later show it as
// a toast in their notification centre.
void WebView2PageHost::show_notification() {
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window_;
  icon.uID = kTrayIconId;
  icon.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_INFO;
  icon.uCallbackMessage = kTrayIconMessage;
  icon.hIcon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource));
  const std::wstring tip = wide(options_.title);
  ::lstrcpynW(icon.szTip, tip.c_str(), ARRAYSIZE(icon.szTip));
  {
    const std::lock_guard<std::mutex> lock(notice_mutex_);
    ::lstrcpynW(icon.szInfoTitle, notice_title_.c_str(), ARRAYSIZE(icon.szInfoTitle));
    ::lstrcpynW(icon.szInfo, notice_body_.c_str(), ARRAYSIZE(icon.szInfo));
  }
  icon.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  if (!tray_icon_shown_) {
    tray_icon_shown_ = ::Shell_NotifyIconW(NIM_ADD, &icon) != FALSE;
  } else {
    ::Shell_NotifyIconW(NIM_MODIFY, &icon);
  }
}

void WebView2PageHost::remove_tray_icon() {
  if (!tray_icon_shown_) return;
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window_;
  icon.uID = kTrayIconId;
  ::Shell_NotifyIconW(NIM_DELETE, &icon);
  tray_icon_shown_ = false;
}

void WebView2PageHost::begin_move_drag() {
  if (window_ == nullptr) return;
  // The system's move of a window by its caption, started from the button press on the page.
  ::ReleaseCapture();
  ::SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void WebView2PageHost::minimize() {
  if (window_ != nullptr) ::ShowWindow(window_, SW_MINIMIZE);
}

void WebView2PageHost::show_error_dialog(const std::string& caption, const std::string& text) {
  ::MessageBoxW(window_, wide(text).c_str(), wide(caption).c_str(), MB_OK | MB_ICONERROR);
}

bool WebView2PageHost::choose_folder(const std::string& title, const std::string& start_folder,
                                     std::string& chosen) {
  ComReference<IFileOpenDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.out())))) {
    return false;
  }
  FILEOPENDIALOGOPTIONS flags = 0;
  dialog->GetOptions(&flags);
  dialog->SetOptions(flags | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(wide(title).c_str());
  ComReference<IShellItem> start;
  if (!start_folder.empty() &&
      SUCCEEDED(::SHCreateItemFromParsingName(win32::wide_path(start_folder).c_str(), nullptr,
                                              IID_IShellItem,
                                              reinterpret_cast<void**>(start.out())))) {
    dialog->SetFolder(start.get());
  }
  // Cancelled, or the window went away.
  if (FAILED(dialog->Show(window_))) return false;
  ComReference<IShellItem> result;
  if (FAILED(dialog->GetResult(result.out()))) return false;
  LPWSTR path = nullptr;
  if (FAILED(result->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return false;
  chosen = win32::wide_to_utf8(path);
  ::CoTaskMemFree(path);
  return !chosen.empty();
}

int WebView2PageHost::run() {
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}

void WebView2PageHost::release_view() {
  view_ready_ = false;
  view_.reset();
  if (controller_) controller_->Close();
  controller_.reset();
}

}  // namespace

std::unique_ptr<PageHost> make_webview2_page_host() {
  return std::make_unique<WebView2PageHost>();
}

}  // namespace quor::platform
