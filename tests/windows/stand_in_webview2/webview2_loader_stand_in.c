/* A stand-in for WebView2Loader.dll and the browser runtime behind it, for the launcher's window
   under Wine, where no WebView2 runtime can be installed. Placed beside Quor_Launcher.exe, it is
   what the launcher's own code path loads; it answers the few calls the launcher makes, records
   them, and posts the page's messages to the launcher as a page would.

   Driven by environment variables the launcher inherits:
     QUOR_STAND_IN_WEBVIEW_LOG       a file that gets one line per call: "<what>\t<detail>", the
                                     detail with \, TAB and line breaks escaped; the page given to
                                     NavigateToString goes to the same name plus ".page.html"
     QUOR_STAND_IN_WEBVIEW_MESSAGES  a file the test appends page messages to, one per line; each
                                     line is posted once the page is loaded ("!" posts a message
                                     that is not a string)
     QUOR_STAND_IN_WEBVIEW_FAIL      "CreateEnvironment", "Environment" or "Controller": that step
                                     fails (E_FAIL at once; 0x80070002; 0x8007000E)
     QUOR_STAND_IN_WEBVIEW_GATE      a file: the environment is made only once it exists, as a
                                     runtime's first start on a slow disk may take its time

   Completions are delivered later on the calling thread, through its message loop, as WebView2
   delivers them. Written in C: the header's C vtables let every method the launcher never calls
   answer E_NOTIMPL from one function. */
#define COBJMACROS
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "WebView2.h"

/* ---- The record -------------------------------------------------------------------------- */

static char log_path[MAX_PATH * 3];
static char messages_path[MAX_PATH * 3];

/* GetEnvironmentVariableA returns 0 for an unset name, the length without the terminator when the
   value fits, and the size it needs when it does not. Both the first and the last case leave an
   empty string, which the readers of these settings take as "not asked for". With the 32 bytes of
   failing_step, a value of 31 characters is kept; one of 32 returns 33 and is dropped. */
static void read_setting(const char* name, char* value, DWORD size) {
  value[0] = '\0';
  DWORD length = GetEnvironmentVariableA(name, value, size);
  if (length == 0 || length >= size) value[0] = '\0';
}

static void append(const char* path, const char* bytes, size_t length) {
  /* An empty path means the setting is absent, so a run without a log file goes through the same
     calls and writes no record. */
  if (path[0] == '\0') return;
  /* The file is opened and closed for each piece, so another process can read the bytes as soon as
     the call returns. Binary mode keeps "\n" a single byte. */
  FILE* file = fopen(path, "ab");
  if (file == NULL) return;
  fwrite(bytes, 1, length, file);
  fclose(file);
}

/* Builds a log line from three appends: the name with its TAB, the escaped detail, then the
   newline. A reader that looks while the launcher runs should take a line as whole only once its
   newline is there. A NULL detail is logged as an empty one. */
static void record(const char* what, const char* detail) {
  char line[256];
  size_t detail_length = detail != NULL ? strlen(detail) : 0;
  /* In the worst case each byte becomes two, and the terminator needs one more: the three bytes a,
     TAB, b get 7 bytes and use 5 of them. */
  char* escaped = (char*)HeapAlloc(GetProcessHeap(), 0, detail_length * 2 + 1);
  size_t at = 0;
  for (size_t i = 0; i < detail_length; ++i) {
    const char c = detail[i];
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
      /* The backslash is escaped along with the separators, so a reader can tell a real TAB in the
         detail from a backslash followed by the letter t. */
      escaped[at++] = '\\';
      escaped[at++] = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
    } else {
      escaped[at++] = c;
    }
  }
  escaped[at] = '\0';
  snprintf(line, sizeof line, "%s\t", what);
  append(log_path, line, strlen(line));
  append(log_path, escaped, at);
  append(log_path, "\n", 1);
  HeapFree(GetProcessHeap(), 0, escaped);
}

/* UTF-16 to UTF-8, in memory of the process heap. */
static char* narrow(LPCWSTR text) {
  if (text == NULL) text = L"";
  /* The length of -1 makes the count include the terminator, so the second call with the same
     arguments leaves a terminated string. */
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  char* out = (char*)HeapAlloc(GetProcessHeap(), 0, size > 0 ? (SIZE_T)size : 1);
  /* A failed conversion still hands back a heap block holding an empty string, so callers free the
     result in every case. */
  if (size <= 0) {
    out[0] = '\0';
    return out;
  }
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL);
  return out;
}

static void record_wide(const char* what, LPCWSTR text) {
  char* utf8 = narrow(text);
  record(what, utf8);
  HeapFree(GetProcessHeap(), 0, utf8);
}

/* Reads no arguments, which lets it stand in slots of different signatures. This relies on the x64
   calling convention, where the caller cleans up the stack. */
static HRESULT STDMETHODCALLTYPE not_implemented(void) { return E_NOTIMPL; }

/* Every method left empty answers E_NOTIMPL. */
static void fill_vtable(void* table, size_t size) {
  /* A C vtable is a struct of nothing but function pointers, so it can be walked as an array, and
     its size divided by the size of a pointer is the number of methods. Call this after the real
     methods are set: only slots that are still NULL are filled. */
  void** slots = (void**)table;
  for (size_t i = 0; i < size / sizeof(void*); ++i) {
    if (slots[i] == NULL) slots[i] = (void*)not_implemented;
  }
}

/* ---- Objects: one of each, living as long as the process ------------------------------------- */

static ICoreWebView2Environment environment;
/* The controller answers as ICoreWebView2Controller2 too, as runtimes since 1.0.774 do. */
static ICoreWebView2Controller2 controller;
/* Each object is no more than a pointer to its vtable; what the methods need to remember is in the
   static variables below. */
static ICoreWebView2 view;
static ICoreWebView2Settings settings;
static ICoreWebView2WebMessageReceivedEventArgs message_arguments;

/* Static storage starts zeroed, which is how fill_vtable recognises a method nobody has set. */
static ICoreWebView2EnvironmentVtbl environment_vtable;
static ICoreWebView2Controller2Vtbl controller_vtable;
static ICoreWebView2Vtbl view_vtable;
static ICoreWebView2SettingsVtbl settings_vtable;
static ICoreWebView2WebMessageReceivedEventArgsVtbl arguments_vtable;

/* There is one slot for each kind of handler, so one request of each kind can be pending at a
   time. The two completion handlers are released once invoked; the message handler is kept. */
static ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environment_handler;
static ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* controller_handler;
static ICoreWebView2WebMessageReceivedEventHandler* message_handler;
static char failing_step[32];
static char gate_path[MAX_PATH * 3];
static const char* current_message;  /* NULL: the message is not a string */
static long messages_read;            /* bytes of the messages file already posted */

/* The objects are static and never freed, so no count is kept. The fixed answers, 2 here and 1
   from release_reference, never tell a caller that it let go of the last reference. As self is
   ignored, the pair serves every vtable. */
static ULONG STDMETHODCALLTYPE add_reference(void* self) {
  (void)self;
  return 2;
}
static ULONG STDMETHODCALLTYPE release_reference(void* self) {
  (void)self;
  return 1;
}

/* Shared by the QueryInterface methods: an object answers to IUnknown and to its own interface.
   The COM rule of adding a reference to what is handed out needs no step here, since references
   are not counted. */
static HRESULT query(void* self, void* object, REFIID asked, REFIID own, void** out) {
  (void)self;
  if (IsEqualIID(asked, &IID_IUnknown) || IsEqualIID(asked, own)) {
    *out = object;
    return S_OK;
  }
  *out = NULL;
  return E_NOINTERFACE;
}

/* ---- Completions on the UI thread ------------------------------------------------------------ */

static void CALLBACK deliver_environment(HWND window, UINT message, UINT_PTR timer, DWORD time) {
  (void)window, (void)message, (void)time;
  /* Returning without killing the timer is what makes the gate work: the timer fires again about
     10 ms later and looks for the file anew. */
  if (gate_path[0] != '\0' && GetFileAttributesA(gate_path) == INVALID_FILE_ATTRIBUTES) return;
  /* A timer made by SetTimer repeats, so it must end before the handler is invoked; a handler that
     runs a message loop could otherwise get a second completion. */
  KillTimer(NULL, timer);
  const int fails = strcmp(failing_step, "Environment") == 0;
  /* The text is the code passed below: ERROR_FILE_NOT_FOUND is 2, which HRESULT_FROM_WIN32 turns
     into 0x80070002. */
  record("environment-completed", fails ? "0x80070002" : "S_OK");
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Invoke(
      environment_handler, fails ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : S_OK,
      fails ? NULL : &environment);
  /* Gives back the reference taken when the environment was asked for. */
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Release(environment_handler);
}

static void CALLBACK deliver_controller(HWND window, UINT message, UINT_PTR timer, DWORD time) {
  (void)window, (void)message, (void)time;
  KillTimer(NULL, timer);
  const int fails = strcmp(failing_step, "Controller") == 0;
  record("controller-completed", fails ? "0x8007000E" : "S_OK");
  /* The cast holds because the vtable of ICoreWebView2Controller2 begins with the methods of
     ICoreWebView2Controller, in the same order. */
  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Invoke(
      controller_handler, fails ? E_OUTOFMEMORY : S_OK,
      fails ? NULL : (ICoreWebView2Controller*)&controller);
  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Release(controller_handler);
}

/* Posts every complete line the test has added to the messages file since the last look. */
static void CALLBACK post_page_messages(HWND window, UINT message, UINT_PTR timer, DWORD time) {
  (void)window, (void)message, (void)timer, (void)time;
  /* Until the launcher has registered its handler nothing is read, so lines written early wait in
     the file. This timer is not killed: it goes on looking every 50 ms or so. */
  if (message_handler == NULL || messages_path[0] == '\0') return;
  FILE* file = fopen(messages_path, "rb");
  /* The test may not have made the file yet; the next tick tries again. */
  if (file == NULL) return;
  fseek(file, messages_read, SEEK_SET);
  char line[65536];
  while (fgets(line, sizeof line, file) != NULL) {
    const size_t length = strlen(line);
    if (length == 0 || line[length - 1] != '\n') break; /* not written whole yet */
    /* Counts the line as it is in the file, before its ending is cut off. With "a\nbc" in the
       file, "a" is posted and the offset becomes 2; "bc" is read again from there once its newline
       has come. */
    messages_read += (long)length;
    line[length - 1] = '\0';
    /* For "hi\r\n" the length is 4: index 3 loses the newline and index 2 the carriage return,
       leaving "hi". The length check keeps a bare newline from reading before the buffer. */
    if (length > 1 && line[length - 2] == '\r') line[length - 2] = '\0';
    /* Points into the local buffer, so the handler has to fetch the text during the Invoke below. */
    current_message = strcmp(line, "!") == 0 ? NULL : line;
    record("post", line);
    ICoreWebView2WebMessageReceivedEventHandler_Invoke(message_handler, &view, &message_arguments);
  }
  fclose(file);
}

/* ---- The page's message ---------------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE arguments_query(ICoreWebView2WebMessageReceivedEventArgs* self,
                                                 REFIID iid, void** out) {
  return query(self, self, iid, &IID_ICoreWebView2WebMessageReceivedEventArgs, out);
}

/* Converts whatever post_page_messages is posting at this moment. A message that is not a string
   gives E_INVALIDARG and a NULL text, as in WebView2 itself. */
static HRESULT STDMETHODCALLTYPE arguments_as_string(ICoreWebView2WebMessageReceivedEventArgs* self,
                                                     LPWSTR* text) {
  (void)self;
  *text = NULL;
  if (current_message == NULL) return E_INVALIDARG;
  /* The size counts the terminator. The buffer comes from CoTaskMemAlloc because under COM's rules
     the caller frees it with CoTaskMemFree. */
  const int size = MultiByteToWideChar(CP_UTF8, 0, current_message, -1, NULL, 0);
  *text = (LPWSTR)CoTaskMemAlloc((SIZE_T)size * sizeof(WCHAR));
  if (*text == NULL) return E_OUTOFMEMORY;
  MultiByteToWideChar(CP_UTF8, 0, current_message, -1, *text, size);
  return S_OK;
}

/* ---- Settings -------------------------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE settings_query(ICoreWebView2Settings* self, REFIID iid,
                                                void** out) {
  return query(self, self, iid, &IID_ICoreWebView2Settings, out);
}
/* The settings change nothing here; a test reads from the log what the launcher asked for. */
static HRESULT STDMETHODCALLTYPE put_context_menus(ICoreWebView2Settings* self, BOOL enabled) {
  (void)self;
  record("context-menus", enabled ? "on" : "off");
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE put_dev_tools(ICoreWebView2Settings* self, BOOL enabled) {
  (void)self;
  record("dev-tools", enabled ? "on" : "off");
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE put_status_bar(ICoreWebView2Settings* self, BOOL enabled) {
  (void)self;
  record("status-bar", enabled ? "on" : "off");
  return S_OK;
}

/* ---- The view -------------------------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE view_query(ICoreWebView2* self, REFIID iid, void** out) {
  return query(self, self, iid, &IID_ICoreWebView2, out);
}
static HRESULT STDMETHODCALLTYPE view_settings(ICoreWebView2* self, ICoreWebView2Settings** out) {
  (void)self;
  *out = &settings;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE view_navigate_to_string(ICoreWebView2* self, LPCWSTR page) {
  (void)self;
  char* utf8 = narrow(page);
  /* The suffix ".page.html" has 10 characters, so the 16 extra bytes hold it after the longest log
     path. */
  char page_path[sizeof log_path + 16];
  snprintf(page_path, sizeof page_path, "%s.page.html", log_path);
  /* append adds to the end of a file, so without this a second navigation would leave two pages in
     one. */
  DeleteFileA(page_path);
  append(page_path, utf8, strlen(utf8));
  char detail[32];
  /* The count is of UTF-8 bytes, not characters: an accented "é" adds 2. */
  snprintf(detail, sizeof detail, "%u bytes", (unsigned)strlen(utf8));
  record("navigate-to-string", detail);
  HeapFree(GetProcessHeap(), 0, utf8);
  /* The page is "loaded": its messages start to flow. */
  SetTimer(NULL, 0, 50, post_page_messages);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE view_execute_script(ICoreWebView2* self, LPCWSTR script,
                                                     ICoreWebView2ExecuteScriptCompletedHandler* done) {
  (void)self, (void)done;
  /* Nothing executes the script; its text, escaped onto one line, is what a test can check. */
  record_wide("execute-script", script);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE view_add_message_handler(
    ICoreWebView2* self, ICoreWebView2WebMessageReceivedEventHandler* handler,
    EventRegistrationToken* token) {
  (void)self;
  /* The handler is used long after this call returns, so it needs a reference of its own. */
  ICoreWebView2WebMessageReceivedEventHandler_AddRef(handler);
  message_handler = handler;
  if (token != NULL) token->value = 1;
  record("add-web-message-received", "");
  return S_OK;
}

/* ---- The controller -------------------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE controller_query(ICoreWebView2Controller* self, REFIID iid,
                                                  void** out) {
  /* Both controller interfaces get the same pointer, as one vtable serves them. */
  if (IsEqualIID(iid, &IID_ICoreWebView2Controller2)) {
    *out = self;
    return S_OK;
  }
  return query(self, self, iid, &IID_ICoreWebView2Controller, out);
}
static HRESULT STDMETHODCALLTYPE controller_background(ICoreWebView2Controller2* self,
                                                       COREWEBVIEW2_COLOR colour) {
  (void)self;
  char detail[64];
  /* Alpha comes first: opaque black is logged as "255 0 0 0". */
  snprintf(detail, sizeof detail, "%u %u %u %u", colour.A, colour.R, colour.G, colour.B);
  record("default-background-color", detail);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_view(ICoreWebView2Controller* self,
                                                 ICoreWebView2** out) {
  (void)self;
  *out = &view;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_bounds(ICoreWebView2Controller* self, RECT bounds) {
  (void)self;
  char detail[96];
  /* These are the edges of the RECT, not a width and height: an 800 by 600 area placed at 10, 20
     is logged as "10 20 810 620". */
  snprintf(detail, sizeof detail, "%ld %ld %ld %ld", bounds.left, bounds.top, bounds.right,
           bounds.bottom);
  record("bounds", detail);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_close(ICoreWebView2Controller* self) {
  (void)self;
  record("close", "");
  return S_OK;
}

/* ---- The environment ------------------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE environment_query(ICoreWebView2Environment* self, REFIID iid,
                                                   void** out) {
  return query(self, self, iid, &IID_ICoreWebView2Environment, out);
}
static HRESULT STDMETHODCALLTYPE environment_create_controller(
    ICoreWebView2Environment* self, HWND parent,
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  (void)self;
  char detail[64];
  /* A handle's value differs from run to run, so the log says only whether it names an existing
     window. */
  snprintf(detail, sizeof detail, "parent=%s", IsWindow(parent) ? "window" : "none");
  record("create-controller", detail);
  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_AddRef(handler);
  controller_handler = handler;
  /* A timer without a window calls back from the message loop of the thread that set it. The
     launcher therefore gets S_OK first, and the controller only once it pumps messages. */
  SetTimer(NULL, 0, 10, deliver_controller);
  return S_OK;
}

/* For each object the order matters: its own methods, then fill_vtable for the rest, then the
   pointer to the table. A second call stores the same values again. */
static void make_objects(void) {
  environment_vtable.QueryInterface = environment_query;
  /* The shared functions take a void pointer as self, so they are cast to fit the typed slot. */
  environment_vtable.AddRef = (void*)add_reference;
  environment_vtable.Release = (void*)release_reference;
  environment_vtable.CreateCoreWebView2Controller = environment_create_controller;
  fill_vtable(&environment_vtable, sizeof environment_vtable);
  environment.lpVtbl = &environment_vtable;

  /* These slots expect an ICoreWebView2Controller2 as self, while most of the functions are
     written for the base interface; the pointer is the same, hence the casts. */
  controller_vtable.QueryInterface = (void*)controller_query;
  controller_vtable.AddRef = (void*)add_reference;
  controller_vtable.Release = (void*)release_reference;
  controller_vtable.get_CoreWebView2 = (void*)controller_view;
  controller_vtable.put_Bounds = (void*)controller_bounds;
  controller_vtable.Close = (void*)controller_close;
  controller_vtable.put_DefaultBackgroundColor = controller_background;
  fill_vtable(&controller_vtable, sizeof controller_vtable);
  controller.lpVtbl = &controller_vtable;

  view_vtable.QueryInterface = view_query;
  view_vtable.AddRef = (void*)add_reference;
  view_vtable.Release = (void*)release_reference;
  view_vtable.get_Settings = view_settings;
  view_vtable.NavigateToString = view_navigate_to_string;
  view_vtable.ExecuteScript = view_execute_script;
  view_vtable.add_WebMessageReceived = view_add_message_handler;
  fill_vtable(&view_vtable, sizeof view_vtable);
  view.lpVtbl = &view_vtable;

  settings_vtable.QueryInterface = settings_query;
  settings_vtable.AddRef = (void*)add_reference;
  settings_vtable.Release = (void*)release_reference;
  settings_vtable.put_AreDefaultContextMenusEnabled = put_context_menus;
  settings_vtable.put_AreDevToolsEnabled = put_dev_tools;
  settings_vtable.put_IsStatusBarEnabled = put_status_bar;
  fill_vtable(&settings_vtable, sizeof settings_vtable);
  settings.lpVtbl = &settings_vtable;

  arguments_vtable.QueryInterface = arguments_query;
  arguments_vtable.AddRef = (void*)add_reference;
  arguments_vtable.Release = (void*)release_reference;
  arguments_vtable.TryGetWebMessageAsString = arguments_as_string;
  fill_vtable(&arguments_vtable, sizeof arguments_vtable);
  message_arguments.lpVtbl = &arguments_vtable;
}

/* ---- The loader's one export ------------------------------------------------------------------ */

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  /* The log path has to be read before the first record call, or that line would be lost. */
  read_setting("QUOR_STAND_IN_WEBVIEW_LOG", log_path, sizeof log_path);
  read_setting("QUOR_STAND_IN_WEBVIEW_MESSAGES", messages_path, sizeof messages_path);
  read_setting("QUOR_STAND_IN_WEBVIEW_FAIL", failing_step, sizeof failing_step);
  read_setting("QUOR_STAND_IN_WEBVIEW_GATE", gate_path, sizeof gate_path);
  make_objects();
  record("browser-folder", browser_folder == NULL ? "none" : "given");
  record("options", options == NULL ? "none" : "given");
  /* The detail is the user data folder; a NULL one is logged as empty. */
  record_wide("create-environment", user_data_folder);
  /* This failure comes before the handler is taken, so no completion follows it. The other two
     failing steps are reported through their handlers. */
  if (strcmp(failing_step, "CreateEnvironment") == 0) return E_FAIL;
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_AddRef(handler);
  environment_handler = handler;
  /* The objects are complete by now, so the handler can be given the environment at the first
     tick. */
  SetTimer(NULL, 0, 10, deliver_environment);
  return S_OK;
}
