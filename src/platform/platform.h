#pragma once
// The one seam between the launcher and the operating system. Everything the engine and the
// console modes need from the OS is declared here; posix/ implements it for Linux and win32/ for
// Windows, and the build picks one. Nothing outside src/platform/ includes an OS header.
//
// Paths are UTF-8 strings on both editions; below the seam the Windows edition converts them to
// UTF-16 for the W calls and takes "/" and "\" alike. Every function is safe to call from any
// thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quor::platform {

// ---- Files -----------------------------------------------------------------------------------

struct FileInfo {
  bool is_directory = false;
  // A plain file (a link to one counts). FIFOs, sockets and devices are neither this nor a
  // directory, and are never opened for reading: a read could block for ever.
  bool is_regular = false;
  std::uint64_t size = 0;
  // Last-write time as a 64-bit Windows FILETIME: 100-nanosecond units since 1601-01-01 UTC.
  std::uint64_t mtime = 0;
};

// FILETIME value of a POSIX time: (seconds + 11644473600) x 10^7 + nanoseconds / 100.
constexpr std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  return static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL + nanoseconds / 100U;
}

// False when the path does not exist or cannot be examined.
bool file_info(const std::string& path, FileInfo& info);
bool path_exists(const std::string& path);
// True when the entry itself is a symbolic link (whatever it points at, if anything).
bool is_symbolic_link(const std::string& path);

// True for one path segment (a file or folder name) that this system would not store as written,
// so that a manifest naming it must be refused: on Windows a device name (CON, PRN, AUX, NUL,
// COM1 to COM9, LPT1 to LPT9, in any letter case, with or without an extension, "aux.txt", also
// with blanks before the dot, "nul .dat"), a name ending in a dot or a blank (Windows drops them,
// so "a." is "a"), a name in the form of an 8.3 short name (PROGRA~1, _QUO~Q4P: Windows may open
// another file by it), and a character Windows refuses in names (< > " | ? * and control
// characters). Never on Linux, where each is an ordinary name.
bool is_reserved_file_name(std::string_view name);

// True when the relative paths `a` and `b` (parts separated by "/" or "\", as a list writes them)
// name one file of a client folder as this system looks names up: Windows ignores letter case the
// way common/windows_case.h says, Linux does not ("Data/Readme.txt" and "data/readme.txt" are two
// files there). This is what is on disk, for comparing what was installed with what a release
// lists; what a list may hold is one rule for both editions (patch/path_rules.h). With a hash that
// agrees with it.
bool same_client_file(std::string_view a, std::string_view b);
std::size_t client_file_hash(std::string_view path);

// Creates one folder level; false when it could not be created (an existing folder included).
bool create_directory(const std::string& path);
bool delete_file(const std::string& path);
// Deletes a file or an empty folder of that name.
bool delete_file_or_empty_folder(const std::string& path);

// Renames `from` over `to` (same volume, never copies) and flushes the folder entry to disk, the
// equivalent of a write-through replace. On failure `error_code` receives the OS error number.
bool replace_file(const std::string& from, const std::string& to, std::uint32_t* error_code);

// The one way the launcher writes a whole file it owns: the bytes go to `path` + ".tmp", are
// flushed and synced, then renamed over `path` and the folder is synced. On any failure the
// temporary file is deleted and the old file stays as it was.
bool write_file_atomically(const std::string& path, std::string_view bytes);

// The same for a file that several launcher processes may replace: the temporary file is `path`
// + "." + this process's id + ".tmp", so that no two of them ever write into one temporary file
// and a rename always moves the bytes of the process that made it. On failure `error_code`
// receives the OS error number of the first step that failed (for describe_os_error).
bool write_shared_file_atomically(const std::string& path, std::string_view bytes,
                                  std::uint32_t& error_code);

// The system's own words for an OS error number that a call here gave ("No space left on
// device"), without a closing full stop.
std::string describe_os_error(std::uint32_t error_code);

// The OS error number the last call here that failed left on this thread (errno, or Windows'
// last error), for describe_os_error.
std::uint32_t last_os_error();

// True for the error of a rename between two file systems (EXDEV, ERROR_NOT_SAME_DEVICE): the
// file has to be copied there instead.
bool is_cross_device_error(std::uint32_t error_code);

// The absolute form of `path` with every link, "." and ".." resolved and repeated separators
// merged. A path that does not exist (or not wholly) is made absolute against the working folder
// and normalised as text.
std::string canonical_path(const std::string& path);

// Reads a whole regular file; false when it cannot be opened or read, or is larger than `max_bytes`.
bool read_file(const std::string& path, std::string& out, std::uint64_t max_bytes);

// ---- Files in a folder other users may write to --------------------------------------------------
// A client folder may be writable by other local users. A link planted there must never make the
// launcher read, copy or change a file elsewhere, so these refuse a link where read_file() and
// file_info() would follow it. The folder itself may be reached through links: it is the
// player's choice.

// Reads the regular file `relative` ("/"-separated, no "." or ".." elements) below `folder` like
// read_file(); false as well when any element of `relative` is a link. `mode`, when given,
// receives the file's read, write and execute bits (never set-user-ID and the like).
bool read_file_inside(const std::string& folder, const std::string& relative, std::string& out,
                      std::uint64_t max_bytes, std::uint32_t* mode = nullptr);

// write_file_atomically() whose new file gets exactly the read, write and execute bits of `mode`,
// whatever the process's file-creation mask: a file replaced keeps the rights its owner gave it.
bool write_file_atomically(const std::string& path, std::string_view bytes, std::uint32_t mode);

// True when the entry `path` lies inside `folder`, at any depth, as this system's file system
// sees it. The folders are compared the way the file system names them: on Linux by identity
// (device and inode), so every spelling of the folder (relative, through a link) matches and one
// whose name differs only in letter case does not; Windows ignores letter case. The last element
// of `path` is not resolved: a link inside the folder is inside it wherever it points. Folders of
// `path` that no longer exist count by their names.
bool is_inside_folder(const std::string& path, const std::string& folder);

// Streams a regular file from the start in blocks of `block_size` bytes with the sequential-read hint.
// `on_block` returns false to abort. False when the file cannot be opened, a read fails or the
// callback aborted.
bool read_file_blocks(const std::string& path, std::size_t block_size,
                      const std::function<bool(const unsigned char*, std::size_t)>& on_block);

// Creates a new file. Whatever entry had that name before (a file, or a link planted to make
// the write land elsewhere) is removed first, and the file is created exclusively without
// following links, so the bytes always land in a fresh file at exactly `path`. sync_and_close() flushes the data to disk and
// reports whether every write, the sync and the close succeeded; close() is the same without the
// sync, for scratch files that need no durability.
class FileWriter {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();
  bool open(const std::string& path);
  bool write(const void* data, std::size_t length);
  // Gives the open file exactly the read, write and execute bits of `mode` (the file-creation mask
  // does not apply; set-user-ID, set-group-ID and sticky bits are never set).
  bool set_mode(std::uint32_t mode);
  bool sync_and_close();
  bool close();
  bool is_open() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;  // a descriptor or a handle, -1 for none
  bool failed_ = false;
  std::string path_;
};

// ---- What a folder holds -------------------------------------------------------------------------
// For a folder the launcher keeps from run to run inside a client folder others may write to: the
// entries are looked at as they are, never through a link.

enum class EntryKind {
  file,    // a plain file
  folder,  // a real folder
  other,   // a link, a reparse point, a pipe, a socket, a device
};

struct FolderEntry {
  std::string name;  // the last path element
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;  // files only
  // Nobody but this user can change it: on Linux it belongs to the effective user, neither others
  // nor a group other than the user's own may write it, and a file has no other name (a hard link
  // would carry writes to a file elsewhere). On Windows every file and real folder counts, since
  // the folder's access rules are inherited from the client folder the player chose.
  bool private_to_user = false;
};

// ---- Folders held open ---------------------------------------------------------------------------
// A check by path and a later use of the same path can meet two different entries: another user
// who may write the client folder can swap a folder for a link in between. A held folder is opened
// once and every operation below names an entry of it relative to that handle, so the listings,
// removals, creations, writes and renames stay inside the folder that was checked, whatever its
// name leads to meanwhile.

// Which file a name led to: one identity is one file, whatever names it has now.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && index == other.index;
  }
};

class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // Opens the existing folder `path`; links on the way are followed (a client folder is the
  // player's choice, wherever it leads).
  bool open(const std::string& path);
  // Opens the real folder `relative` ("/"-separated) inside `parent`, one level at a time, never
  // through a link. With `create`, missing levels are made (the last one private to the user when
  // `private_last`). False when a level is a link or anything but a folder, or cannot be made;
  // `error_code` then receives the OS error number.
  bool open_inside(const HeldFolder& parent, const std::string& relative, bool create,
                   bool private_last = false, std::uint32_t* error_code = nullptr);
  bool is_open() const { return handle_ != -1; }
  void close();
  // The open folder itself is private to the user, as FolderEntry::private_to_user says.
  bool is_private_to_user() const;
  // The path it was opened by: for messages and the test hook only, never used to reach it (but
  // by Windows to look at an entry's attributes, see file_info()).
  const std::string& path() const { return path_; }
  // The open folder's own identity; its device tells which file system holds it.
  bool identify(FileIdentity& identity) const;

  // Every entry but "." and "..", in no particular order, described as they are (a link is
  // described, never followed).
  bool list(std::vector<FolderEntry>& entries) const;
  bool entry(const std::string& name, FolderEntry& entry) const;
  // The size and last-write time of the entry `name`, looked at as it is: `is_regular` only for a
  // plain file, never for a link, whatever it leads to (Wine shows a Unix link to a file as that
  // file, see FileReader). One query and no open, for a check of many files: on Windows, where a
  // query through the handle costs many times more, by the folder's path.
  bool file_info(const std::string& name, FileInfo& info) const;
  // Removes the entry `name` with everything below it, never following a link. True when nothing
  // of that name is left.
  bool remove(const std::string& name) const;
  // Removes the entry `name` only when it is a real folder with nothing in it: never a link, a
  // file, or a folder that holds anything. True when it went.
  bool remove_empty_folder(const std::string& name) const;
  // Flushes the folder's entries to disk.
  void sync() const;

  // Files of the folder, each call opening `name` afresh without following a link and refusing
  // it unless it is still the file `identity` names: a file put in its place since is never
  // written, read or synced.
  //
  // Creates `name` afresh (whatever entry had that name goes first) with `size` bytes, all zero
  // until written, and gives its identity.
  bool create_file(const std::string& name, std::uint64_t size, FileIdentity& identity) const;
  // The identity of the plain file `name` (no link, no second name); false for anything else.
  bool identify_file(const std::string& name, FileIdentity& identity) const;
  // Writes all of `length` bytes at `offset` and starts writing them back to disk.
  bool write_at(const std::string& name, const FileIdentity& identity, std::uint64_t offset,
                const void* data, std::size_t length) const;
  // Reads up to `length` bytes at `offset`; the count read (short only at the end), or -1.
  long long read_at(const std::string& name, const FileIdentity& identity, std::uint64_t offset,
                    void* buffer, std::size_t length) const;
  bool sync_file(const std::string& name, const FileIdentity& identity) const;
  // Cuts or extends the file to `size` bytes.
  bool resize_file(const std::string& name, const FileIdentity& identity,
                   std::uint64_t size) const;

 private:
  friend class HeldFile;
  friend class FileReader;
  friend class FileMapping;
  std::intptr_t handle_ = -1;  // a descriptor or a handle, -1 for none
  std::string path_;
};

// One file of a held folder, read through one open handle and then moved as that very file: the
// bytes a check reads are the bytes the move puts in place.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();
  // False unless `name` in `folder` is still the plain file `identity` names.
  bool open(const HeldFolder& folder, const std::string& name, const FileIdentity& identity);
  // Opens whatever plain file `name` in `folder` is now, for a reader that takes the bytes of the
  // very file it opened (info() and read_at() describe and read that file). Unlike
  // identify_file(), a file with other names counts, since nothing is written to it. False for a
  // link, a folder, a FIFO, a socket or a device, without blocking on any of them.
  bool open_plain(const HeldFolder& folder, const std::string& name);
  long long read_at(std::uint64_t offset, void* buffer, std::size_t length);
  // The open file's size and last-write time.
  bool info(FileInfo& info);
  // The open file's identity, whatever names it has now.
  bool identify(FileIdentity& identity);
  // Renames the open file to `to_name` in `to`, replacing a file of that name (the caller syncs
  // `to` afterwards). Fails, with `error_code` set, when the name no longer leads to the open file:
  // Linux renames names, so the name is looked at right before the rename and the new name right
  // after it; Windows renames the handle itself, which no other program may write meanwhile.
  bool move_to(const HeldFolder& to, const std::string& to_name, std::uint32_t* error_code);
  // move_to() that never replaces anything: when `to_name` is taken in `to` (by a file, a folder,
  // a link, whatever it leads to) that entry stays as it is, and the call fails with `name_taken`
  // set. Whether the name is free is decided by the rename itself, never by an earlier look.
  bool move_to_free_name(const HeldFolder& to, const std::string& to_name, bool& name_taken,
                         std::uint32_t* error_code);
  // Removes the open file from its folder. Linux removes names, so the name must still lead to
  // the open file right before; Windows deletes the open file itself. True when it went.
  bool remove();
  void close();

 private:
  bool move(const HeldFolder& to, const std::string& to_name, bool replace, bool& name_taken,
            std::uint32_t* error_code);

  std::intptr_t handle_ = -1;
  const HeldFolder* folder_ = nullptr;
  std::string name_;
};

// ---- Files seen as memory ------------------------------------------------------------------------
// A file of any size read or written at any place without holding it in memory: the system brings
// its pages in as they are touched, writes changed ones back and may drop them again. For a reader
// that needs a whole file at once, as zstd needs the old file a delta refers to.

class FileReader;

class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  // Maps the whole file `reader` has open, read-only: the very file it opened, whatever its name
  // leads to now. False when the system cannot map it, and on Linux when a user other than this
  // one may write it (cutting it short would take pages from under the mapping; Windows refuses
  // to cut a mapped file). An empty file maps to nothing and succeeds.
  bool map_for_reading(FileReader& reader);
  // Maps the first `size` bytes of the file `name` of the held folder `folder`, the file
  // `identity` names, for reading and writing; its blocks are claimed on the disk first, so a
  // write through the mapping never meets a full disk (false then).
  bool map_for_writing(const HeldFolder& folder, const std::string& name,
                       const FileIdentity& identity, std::uint64_t size);

  const unsigned char* data() const { return static_cast<const unsigned char*>(address_); }
  // Null unless mapped for writing.
  unsigned char* writable_data() {
    return writable_ ? static_cast<unsigned char*>(address_) : nullptr;
  }
  std::uint64_t size() const { return size_; }
  // Starts writing the pages changed through the mapping back to the file; a sync of the file
  // makes them durable. False when the system refused.
  bool write_back();
  void close();

 private:
  void* address_ = nullptr;
  std::uint64_t size_ = 0;
  bool writable_ = false;
};

// Runs `touch`, which reads or writes through mappings. A fault the system raises while it does --
// the file cut short under the mapping by another program, a disk that cannot read a page --
// ends `touch` where it stands and returns false, instead of ending the process. So `touch` may
// hold nothing that would need undoing at any point where it touches a mapping: no lock, no
// object with a destructor, no memory of its own; calls into C libraries (zstd, SHA-256) are
// what it is for. On Windows, where no mapped file can be cut short, a disk that fails still
// ends the process. Any thread; not nested.
bool touch_mapped_memory(const std::function<void()>& touch);

// ---- Disk space --------------------------------------------------------------------------------

// The bytes this user may still write on the file system that holds `path`. False when the
// system cannot tell.
bool free_disk_space(const std::string& path, std::uint64_t& bytes);

// ---- Folder lock -----------------------------------------------------------------------------

// An advisory lock on a folder, held by this process until release() or destruction, and dropped by
// the system when the process dies however it ends. Others that ask for the same folder wait
// (another process, or another lock object of this one); a folder is locked by its identity, so
// every name of it (relative, through a link) meets the same lock. A folder moved away and
// replaced while its lock was waited for is let go, and the one the path names now is locked.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  enum class Outcome { acquired, busy, unavailable };
  // Creates the folder when missing, then waits up to `timeout_ms` for the lock: `busy` when the
  // time ran out, `unavailable` when the folder cannot be created or opened, or its file system
  // cannot lock at all (ENOLCK on NFS without a lock service, say): then nothing is guarded.
  Outcome acquire(const std::string& folder, int timeout_ms);
  void release();

 private:
  std::intptr_t handle_ = -1;  // a descriptor or a handle, -1 for none
};

// The same kind of lock on a lock file, created empty when missing in a folder that must exist:
// it is never written (its bytes mean nothing) and never opened through a link. `unavailable`
// also when something other than a plain file has its name.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  using Outcome = FolderLock::Outcome;
  Outcome acquire(const std::string& path, int timeout_ms);
  void release();

 private:
  std::intptr_t handle_ = -1;
};

// A lock that launchers of both editions meet at: the system's byte-range lock on the first byte of
// a lock file, fcntl's open-file lock on Linux and LockFileEx on Windows, which Wine turns into a
// POSIX lock on the same byte, so that a Linux launcher and a Windows launcher under Wine (in any
// prefix) exclude each other. The file is created when missing, readable and writable by whoever
// may lock it; it is never written and never opened through a link. `unavailable` also when
// something other than a plain file has its name. On Linux the holder removes the file before it
// lets go, so a folder holds it only while a run works on it (a waiter left with the removed file
// finds its name gone and locks the file of that name anew); Windows keeps it while any launcher
// has it open.
class FileRangeLock {
 public:
  FileRangeLock() = default;
  FileRangeLock(const FileRangeLock&) = delete;
  FileRangeLock& operator=(const FileRangeLock&) = delete;
  ~FileRangeLock();
  using Outcome = FolderLock::Outcome;
  Outcome acquire(const std::string& path, int timeout_ms);
  void release();

 private:
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Why a file could not be opened or read.
enum class ReadFailure {
  none,
  missing,    // no such file, or a folder on the way is missing
  not_plain,  // a link, a folder, a pipe, a device: never read
  in_use,     // another program holds it without sharing it, or has locked the bytes (Windows)
  denied,     // this user may not read it
  failed,     // any other error of the system or the disk
};

// Reads an existing regular file at chosen offsets; open() refuses anything else (a FIFO, a
// device) without blocking. Reads leave the file's access time as it was wherever the system
// allows it (on Linux, for the files of this user).
class FileReader {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();
  bool open(const std::string& path);
  // Opens the plain file `name` of the held folder `folder`, for reading from its start to its
  // end: never through a link (also one Wine shows as the file it leads to), never a pipe or a
  // device. failure() says why it could not.
  bool open(const HeldFolder& folder, const std::string& name);
  // Reads up to `length` bytes at `offset`; returns the count read (short only at the end of
  // the file), or -1 on a read error, and failure() says why.
  long long read_at(std::uint64_t offset, void* buffer, std::size_t length);
  // The open file's size and last-write time.
  bool info(FileInfo& info);
  ReadFailure failure() const { return failure_; }
  void close();

 private:
  friend class FileMapping;
  std::intptr_t handle_ = -1;  // a descriptor or a handle, -1 for none
  ReadFailure failure_ = ReadFailure::none;
};

// The files below a held folder, reached by their "/"-separated paths as a check of many listed
// files reaches them: never through a link at any level, neither to look nor to read. The folders
// of the last path stay at hand for the next (a release lists the files of a folder together). On
// Windows, where looking by name costs far less than opening, the folders on the way are looked
// at by name, once each, and opened level by level only to read a file of theirs. One per thread;
// `root` must outlive it.
class FolderTree {
 public:
  explicit FolderTree(const HeldFolder& root);
  FolderTree(const FolderTree&) = delete;
  FolderTree& operator=(const FolderTree&) = delete;
  ~FolderTree();
  // The entry `path` as HeldFolder::file_info() describes it; false when it is missing, or a
  // folder on the way is missing or no real folder (a link among them).
  bool file_info(const std::string& path, FileInfo& info);
  // FileReader::open() of the file `path`: ReadFailure::none when `reader` has it open; `missing`
  // also for a folder on the way that is no real folder.
  ReadFailure open(const std::string& path, FileReader& reader);

 private:
  struct Folders;  // what the edition keeps of the folders on the way
  const HeldFolder& root_;
  std::unique_ptr<Folders> folders_;
};

// Installs `from` over `to` so that a program running from `to` is never corrupted: copies to a
// temporary file beside `to`, keeps the executable mode of `from`, syncs, and renames it over
// `to`. The temporary file is removed on failure.
bool install_file_copy(const std::string& from, const std::string& to);
// Adds execute rights where read rights are ("chmod +x" for whoever may read). Only for a regular
// file: a link at `path` is refused, never followed, so it cannot change a file elsewhere.
bool make_executable(const std::string& path);

// True when this process may put a new file in place of the plain file `path` as
// install_file_copy() does: it may create files in the file's folder and write the file itself,
// as the system decides for this user (read-only media, access rules, and on Linux files and
// folders marked immutable or append-only, and a sticky folder, where only the owner of the file
// or of the folder may replace it).
bool can_replace_file(const std::string& path);

// The installed package whose package manager keeps the file `path`, by that manager's own
// record (on Linux, dpkg's lists of each package's files, whatever name or link leads to the
// file); empty when no package does. A package's file is replaced by its package manager only.
std::string package_owning_file(const std::string& path);

// ---- Processes -------------------------------------------------------------------------------

std::uint32_t current_process_id();
// Full path of the running executable.
std::string executable_path();

// Starts `argv[0]` with the arguments that follow, in `working_dir` (the caller's when empty),
// detached from this process (its own session; it outlives us and is never a zombie of ours).
bool spawn_detached(const std::vector<std::string>& argv, const std::string& working_dir,
                    std::uint32_t* pid = nullptr);

// Waits until process `pid` is gone, at most `timeout_ms`. True when it is gone (or never was).
bool wait_for_process_exit(std::uint32_t pid, int timeout_ms);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string executable;                 // resolved executable path; empty when unreadable
  std::vector<std::string> command_line;  // argv as the process sees it
  std::string working_dir;  // its current folder, for a relative argv[0]; empty when unreadable
};
// Every process this user may inspect; a process that cannot be read is left out.
std::vector<ProcessEntry> list_processes();

// ---- Child programs ----------------------------------------------------------------------------

// A program the launcher starts and may watch: the game. Unlike spawn_detached, it stays our
// child so that its exit status can be read.
struct ChildStart {
  std::vector<std::string> argv;  // argv[0] is the program's path: no shell, no PATH search
  std::string working_dir;
  std::vector<std::string> environment;  // the whole environment, "NAME=value" entries
  // Standard output and error go here, a file created afresh and private to the user (0600);
  // empty: nowhere.
  std::string output_path;
};

struct ChildProcess {
  std::int64_t pid = -1;
  std::intptr_t watch_handle = -1;  // pidfd where the kernel has them, the process handle on
                                   // Windows; else -1
};

// Starts the program in its own session, with standard input from /dev/null and no other
// descriptor of ours. 0 on success, else the errno value of what failed (the program missing,
// not executable, the working folder missing...).
int start_child(const ChildStart& start, ChildProcess& child);

enum class ChildWait { running, ended, failed };
// Waits up to `timeout_ms` for the child to end. On `ended`, `exit_status` is its exit code, or
// 128 plus the number of the signal that ended it, as shells report it; the child is reaped and
// `child` emptied.
ChildWait wait_child(ChildProcess& child, int timeout_ms, int& exit_status);

// Stops watching the child: it runs on, and is reaped when it ends. `child` is emptied.
void release_child(ChildProcess& child);

// True where a Windows (PE) program is started directly, as on Windows; on Linux it runs under
// Wine.
bool starts_windows_programs();

// The program named `name` in a folder of $PATH, as a shell would find it (a name with a slash
// is taken as a path); empty when there is none that we may execute. Always absolute: a relative
// name is taken against the current folder now, so the program found is the one that runs after
// a start in another working folder.
std::string find_program(const std::string& name);

// This process's environment, "NAME=value" entries.
std::vector<std::string> environment_entries();

// ---- Console ---------------------------------------------------------------------------------

// The program's arguments as UTF-8 words: argv itself on Linux; on Windows the UTF-16 command
// line split by the system's splitter (CommandLineToArgvW), whatever the code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes what the console modes print reach the user: on Windows, where the launcher is a GUI
// program, output redirected to a file or pipe keeps going there, and otherwise the parent's
// console is attached. Nothing to do on Linux.
void attach_console();

// ---- Environment -----------------------------------------------------------------------------

// The per-user data folder, without a trailing separator: $XDG_DATA_HOME/Quor, else
// $HOME/.local/share/Quor, else "./Quor_Data". On every call it is created when missing, with its
// missing parents (a new account may have no ~/.local/share), private to the user (0700) as the
// XDG base directory rules ask; a folder of ours that others may enter is closed to them. Files
// the atomic-write helper puts directly into it without a mode of their own are private too.
std::string data_dir();

// ---- Game folders ----------------------------------------------------------------------------

// Where the game goes when the player has named no folder and the launcher does not sit beside
// a game: on Linux $HOME/Games/<game_name> (the password database's home when HOME is unset or
// not an absolute path),
// created with its missing parents; empty, and nothing made, when there is no home folder or the
// folder would be one of the system's (through a link planted on the way). Windows keeps the
// launcher beside its game and answers `launcher_dir`.
std::string default_game_folder(const std::string& launcher_dir, const std::string& game_name);

// True for the system's own folders and everything below them, whatever link leads there (on
// Linux /, /usr, /opt, /etc, /bin, /boot, /lib, /var...; not /var/tmp nor the removable disks
// under /run/media): the launcher never puts a game there of its own accord, even as root. The
// player's home and everything in it is never one of them, wherever it resolves (/var/home/<user>
// on Fedora Silverblue, /var/lib/<user> for a system user), as long as the effective user owns it
// and it is not "/" or a system folder itself; a link in the home is judged by where it leads.
bool is_system_folder(const std::string& path);

// True when `path` is an existing folder in which this process may create and replace files.
bool can_write_folder(const std::string& path);

bool stderr_is_terminal();

enum class MessageKind { information, warning };
// A dialog when a display is available, else one line on standard error.
void show_message(const std::string& caption, const std::string& text, MessageKind kind);

// ---- Test seam -------------------------------------------------------------------------------

namespace testing {

// The file operations of the helpers above that a test can watch and fail; `lock` is the lock
// call of a FolderLock or FileLock, `remove` the removal of an entry of a held folder.
enum class IoOperation { open_for_write, write, sync, rename, sync_folder, open_for_read, read,
                         lock, remove };

// Called before each such operation with the path concerned (the target of a rename, the folder
// of a folder sync); a non-zero result fails the operation with that errno value. Only tests
// install one; an empty hook removes it.
using IoHook = std::function<int(IoOperation operation, const std::string& path)>;
void set_io_hook(IoHook hook);

// The root that package_owning_file() takes the package manager's record and the files it names
// from, as `dpkg --root` does: "/" unless a test installed packages into a folder of its own.
// Windows keeps no such record; there it changes nothing.
void set_package_root(const std::string& root);

}  // namespace testing

}  // namespace quor::platform
