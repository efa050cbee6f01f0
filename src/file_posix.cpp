// Whole files on POSIX systems: the target opened once as the kernel resolves its path (only to
// look at it), a new file made beside it in the directory that holds it, and every later step
// taken relative to that directory's descriptor or through the target's own; or the target
// itself, opened for writing only then. What needs more than POSIX is in file_system.h.
#include "file.h"
#include "file_system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifndef NAME_MAX
#define NAME_MAX 255
#endif

static const char TEMP_PREFIX[] = ".zorvane-halvex-";
static constexpr size_t TEMP_NAME_MAX = sizeof TEMP_PREFIX + 6;
static const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
static constexpr size_t ENDING_COUNT = sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0];
// As many links as the kernel follows on one path.
static constexpr int LINKS_MAX = 40;

struct FileExport {
    const char* path = nullptr;
    int found = -1;          // the target as the kernel reached it, when it existed
    struct stat st {};       // of `found`
    int dir = -1;            // the directory that holds the target, or is to hold it
    char name[NAME_MAX + 1]; // the target's name in `dir`
    FileKind kind = FILE_OTHER;
    int file = -1;        // the target open for writing, on the way in place
    bool made = false;    // `file` was made by the write in place (nothing was there)
    int temp = -1;        // the staged file, in `dir`
    bool unnamed = false; // `temp` has no name in `dir` (FILE_NEW_PINNED)
    char temp_name[TEMP_NAME_MAX];
    int writing = -1; // the file being written: `temp`, else `file`
    // The ending signals are blocked for the write in place, from `held_mask` on.
    bool held = false;
    sigset_t held_mask;
    FileSystemSaved saved; // of `file`, before it is written in place
    // While set, an ending signal removes temp_name from `dir` first.
    volatile sig_atomic_t guarding = 0;
    bool armed = false;
    bool handled[ENDING_COUNT] = {};
    struct sigaction former_action[ENDING_COUNT];
    struct sigaction former_xfsz, former_pipe;
};

// The export whose staged file an ending signal removes; set while its handlers are in place.
static FileExport* volatile guarded = nullptr;

// Removes the staged file, then ends the process as the signal would have: the handler runs
// once, with the default action back in place and the signal not blocked.
static void remove_temp_and_end(int signal) {
    FileExport* e = guarded;
    if (e != nullptr && e->guarding) unlinkat(e->dir, e->temp_name, 0);
    raise(signal);
}

static void block_ending_signals(sigset_t* former) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : ENDING_SIGNALS)
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, former);
}

// Puts the handler in place for `e`, once. A signal that the process ignores (nohup) stays
// ignored: it ends nothing.
static void arm_ending_signals(FileExport* e) {
    if (e->armed) return;
    e->armed = true;
    guarded = e;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = remove_temp_and_end;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    for (int s : ENDING_SIGNALS)
        sigaddset(&action.sa_mask, s);
    for (size_t i = 0; i < ENDING_COUNT; ++i) {
        e->handled[i] = sigaction(ENDING_SIGNALS[i], nullptr, &e->former_action[i]) == 0 &&
                        e->former_action[i].sa_handler != SIG_IGN &&
                        sigaction(ENDING_SIGNALS[i], &action, nullptr) == 0;
    }
}

static void disarm_ending_signals(FileExport* e) {
    if (!e->armed) return;
    for (size_t i = 0; i < ENDING_COUNT; ++i)
        if (e->handled[i]) sigaction(ENDING_SIGNALS[i], &e->former_action[i], nullptr);
    guarded = nullptr;
    e->armed = false;
}

// Sets whether the handler removes the staged file, with the ending signals held back.
static void guard(FileExport* e, int on) {
    sigset_t former;
    block_ending_signals(&former);
    e->guarding = on;
    sigprocmask(SIG_SETMASK, &former, nullptr);
}

static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Splits `path` into its directory (into `dir`, "." when it names none) and its last name
// (into `name`), and tells whether it ends in a slash, which no file can be made as (the
// system's open then says EISDIR, once the directory before it is found). Returns 0 or
// ENAMETOOLONG.
static int split_path(const char* path, char* dir, size_t dir_size, char* name,
                      bool* ends_in_slash) {
    size_t length = strlen(path);
    *ends_in_slash = length > 0 && path[length - 1] == '/';
    while (length > 1 && path[length - 1] == '/')
        --length;
    const char* slash = nullptr;
    for (const char* p = path; p < path + length; ++p)
        if (*p == '/') slash = p;
    const char* last = slash ? slash + 1 : path;
    size_t dir_length = slash ? (size_t)(slash - path) + 1 : 0;
    size_t name_length = length - (size_t)(last - path);
    if ((dir_length > 0 ? dir_length + 1 : 2) > dir_size || name_length > NAME_MAX)
        return ENAMETOOLONG;
    if (dir_length == 0)
        memcpy(dir, ".", 2);
    else {
        memcpy(dir, path, dir_length);
        dir[dir_length] = 0;
    }
    memcpy(name, last, name_length);
    name[name_length] = 0;
    // "/" alone: the root directory itself.
    if (name[0] == 0) memcpy(name, ".", 2);
    return 0;
}

// Opens the directory `path` (absolute, or relative to the directory `from`) one name at a
// time, each the last name of its own open: a link on the way is then followed by the kernel
// as a path's last link, which its protection for links in sticky world-writable directories
// covers (a link in the middle of a path it follows unchecked). Takes `path` apart. The
// descriptor, or -1 with errno set.
static int open_directory(int from, char* path) {
    int dir = file_system_open_directory(from, path[0] == '/' ? "/" : ".");
    for (char* name = strtok(path, "/"); name && dir >= 0; name = strtok(nullptr, "/")) {
        int next = file_system_open_directory(dir, name);
        int error = errno;
        close(dir);
        dir = next;
        errno = error;
    }
    if (dir < 0) return -1;
    // Readable, so that it can be flushed; a directory that this process may only write to and
    // search stays as it was opened.
    int readable = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return dir;
    close(dir);
    return readable;
}

// Whether `dir` is sticky and world-writable (as /tmp is): there, every user makes names that
// only they and the directory's owner may remove or change.
static bool shared(const struct stat& dir) {
    return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
}

// Whether this process follows a last link owned by `link_owner` in `dir`: in a shared
// directory only its own or the directory owner's, as the kernel's fs.protected_symlinks
// would have it, whatever that setting.
static bool may_follow(int dir, uid_t link_owner) {
    struct stat st;
    if (fstat(dir, &st) != 0) return false;
    return !shared(st) || link_owner == geteuid() || link_owner == st.st_uid;
}

// Follows the link `name` in `*dir` one step as the kernel would, from its text: the directory
// that the text names, reached one name at a time from `*dir` as the argument's own, replaces
// `*dir` (which it closes), and the text's last name `name`. Returns 0, or the errno with `*dir`
// left as it was; EAGAIN when `name` is no longer a link.
static int follow_link(int* dir, char* name) {
    struct stat st;
    char text[PATH_MAX], dir_part[PATH_MAX], last[NAME_MAX + 1];
    if (file_system_read_link(*dir, name, &st, text, sizeof text) < 0)
        return errno == EINVAL || errno == ENOENT ? EAGAIN : errno;
    if (!may_follow(*dir, st.st_uid)) return EACCES;
    bool ends_in_slash = false;
    int error = split_path(text, dir_part, sizeof dir_part, last, &ends_in_slash);
    if (error != 0) return error;
    int next = open_directory(*dir, dir_part);
    if (next < 0) return errno;
    if (ends_in_slash) {
        close(next);
        return EISDIR;
    }
    close(*dir);
    *dir = next;
    memcpy(name, last, strlen(last) + 1);
    return 0;
}

// Whether `name` in the directory `dir` is the file `st` itself (not a link to it).
static bool holds(int dir, const char* name, const struct stat& st) {
    struct stat there;
    return fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, st);
}

// Finds the directory that holds the file e->st under the name that the argument leads to:
// `name` in `dir`, or, where that is a link, the name its text leads to, one link at a time.
// Sets e->dir (taking `dir`) and e->name. False when none holds it now: it has no name
// (deleted, a memfd, whose links in /proc name nothing), or the names changed meanwhile.
static bool find_holder(FileExport* e, int dir, char* name) {
    for (int links = 0; links <= LINKS_MAX; ++links) {
        if (holds(dir, name, e->st)) {
            e->dir = dir;
            memcpy(e->name, name, strlen(name) + 1);
            return true;
        }
        if (follow_link(&dir, name) != 0) break;
    }
    close(dir);
    return false;
}

// Whether a new file of this process can be given the owner and group of `st`: its own, or any
// for the superuser (a process that may hand files to others otherwise finds out at the staging).
static bool can_give_owner(const struct stat& st) {
    if (geteuid() == 0) return true;
    if (st.st_uid != geteuid()) return false;
    if (st.st_gid == getegid()) return true;
    int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    gid_t* groups = new (std::nothrow) gid_t[(size_t)count];
    if (groups == nullptr) return false;
    count = getgroups(count, groups);
    bool member = false;
    for (int i = 0; i < count && !member; ++i)
        member = groups[i] == st.st_gid;
    delete[] groups;
    return member;
}

// Decides what the target that the kernel reached (`found`, from `name` in `dir`) is, by
// looking only. Takes `found` and `dir`.
static void decide_found(FileExport* e, int found, int dir, char* name) {
    e->found = found;
    e->kind = FILE_OTHER;
    // A device, a FIFO, a directory, and a file that may not be written (the open in place
    // says why) stay as they are.
    if (fstat(found, &e->st) != 0 || !S_ISREG(e->st.st_mode) ||
        file_system_may_write(found, e->st, e->path) != 0) {
        close(dir);
        return;
    }
    if (e->st.st_nlink != 1) {
        close(dir);
        e->kind = e->st.st_nlink > 1 ? FILE_LINKED : FILE_UNNAMED;
        return;
    }
    if (!find_holder(e, dir, name)) {
        e->kind = FILE_UNNAMED;
        return;
    }
    e->kind = file_system_keeps_names(e->dir) ? FILE_PINNED
              : can_give_owner(e->st)         ? FILE_REGULAR
                                              : FILE_FOREIGN;
}

// Looks at `name` in `dir` (which it takes): what is there, or where a new file is to go when
// nothing is, following a dangling link's text to the directory it names. EAGAIN when a name
// changed between two looks.
static int look(FileExport* e, int dir, char* name) {
    for (int links = 0; links <= LINKS_MAX; ++links) {
        // A link to a file, as a dangling one, is followed only where may_follow lets it; what
        // the kernel then reached must be what was looked at, where that was no link.
        struct stat st, at;
        bool looked = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (looked && S_ISLNK(st.st_mode) && !may_follow(dir, st.st_uid)) {
            close(dir);
            return EACCES;
        }
        int found = file_system_open_found(dir, name);
        bool through_link = looked && S_ISLNK(st.st_mode);
        if (found >= 0 && !through_link &&
            (!looked || fstat(found, &at) != 0 || !same_file(at, st))) {
            // Changed between the two looks: looked at again.
            close(found);
            close(dir);
            return EAGAIN;
        }
        if (found >= 0) {
            decide_found(e, found, dir, name);
            return 0;
        }
        int error = errno;
        if (error == ENOENT && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Nothing by that name: the new file goes there.
            error = errno;
            if (error == ENOENT && strcmp(name, ".") != 0) {
                e->dir = dir;
                memcpy(e->name, name, strlen(name) + 1);
                e->kind = file_system_keeps_names(dir) ? FILE_NEW_PINNED : FILE_ABSENT;
                return 0;
            }
        } else if (error == ENOENT && S_ISLNK(st.st_mode)) {
            // A dangling link, which the kernel let this process follow: the new file is made
            // in the directory its text names, and moved to its name there once whole.
            error = follow_link(&dir, name);
            if (error == 0) continue;
        } else if (error == ENOENT) {
            error = EAGAIN; // something appeared meanwhile: looked at again
        }
        close(dir);
        return error;
    }
    close(dir);
    return ELOOP;
}

static int find_target(FileExport* e, const char* path) {
    if (path[0] == 0) return ENOENT;
    char dir_path[PATH_MAX], name[NAME_MAX + 1];
    bool ends_in_slash = false;
    int error = split_path(path, dir_path, sizeof dir_path, name, &ends_in_slash);
    if (error != 0) return error;
    // A name that changes between the looks is looked at again, a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        char walked[PATH_MAX]; // open_directory takes it apart
        memcpy(walked, dir_path, strlen(dir_path) + 1);
        char looked[NAME_MAX + 1];
        memcpy(looked, name, strlen(name) + 1);
        int dir = open_directory(AT_FDCWD, walked);
        if (dir < 0) return errno;
        if (ends_in_slash) {
            // What the name before the slash is, a directory or not, a file cannot be made as.
            close(dir);
            return EISDIR;
        }
        error = look(e, dir, looked);
        if (error != EAGAIN) return error;
        close_fd(&e->found);
    }
    return EAGAIN;
}

static FileExport* open_target(const char* path, FileKind* kind, int* error) {
    FileExport* e = new (std::nothrow) FileExport();
    if (e == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    e->path = path;
    // A write beyond the file-size limit fails with EFBIG, one into a pipe that its reader
    // closed with EPIPE, instead of ending the process.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &e->former_xfsz);
    sigaction(SIGPIPE, &ignore, &e->former_pipe);
    *error = find_target(e, path);
    *kind = e->kind;
    return e;
}

// Gives the new file `fd` the target's owner and group, before anything is written to it.
static int keep_owner(FileExport* e, int fd) {
    const struct stat& st = e->st;
    // Only a privileged process hands a file to another owner; others may still keep its group.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        int ignored = fchown(fd, (uid_t)-1, st.st_gid);
        (void)ignored;
    }
    struct stat now;
    if (fstat(fd, &now) != 0) return errno;
    return now.st_uid != st.st_uid || now.st_gid != st.st_gid ? EPERM : 0;
}

// Gives the staged file, written, the target's extended attributes and permissions: after the
// data, whose write takes a capability and the set-user-ID bit away, and after the owner, whose
// change would too. The set-user-ID, set-group-ID and sticky bits are kept, as a write in place
// by the file's owner keeps them once it sets them back (keep_mode_in_place).
static int keep(FileExport* e) {
    if (e->found < 0) return 0;
    int error = file_system_keep_xattrs(e->found, e->st, e->path, e->temp);
    if (error != 0) return error;
    // After the access lists, which carry the permission bits too.
    return fchmod(e->temp, e->st.st_mode & 07777) == 0 ? 0 : errno;
}

// A staging name that no run repeats, from the kernel's random source (or, without one, the
// clock, the process and a counter).
static void temp_name(char* out, unsigned attempt) {
    static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (!file_system_random(bytes, sizeof bytes)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long r = (unsigned long long)now.tv_nsec * 2654435761u ^
                               (unsigned long long)getpid() << 20 ^ attempt;
        for (unsigned char& b : bytes) {
            b = (unsigned char)r;
            r = r >> 8 | r << 56;
        }
    }
    memcpy(out, TEMP_PREFIX, sizeof TEMP_PREFIX - 1);
    for (size_t i = 0; i < sizeof bytes; ++i)
        out[sizeof TEMP_PREFIX - 1 + i] = LETTERS[bytes[i] % (sizeof LETTERS - 1)];
    out[sizeof TEMP_PREFIX - 1 + sizeof bytes] = 0;
}

static int stage(FileExport* e) {
    // A new file is made as any program's is (0666 under the umask, or the directory's default
    // access list); one that replaces a file is its owner's alone until it is given what that
    // file is.
    mode_t mode = e->found >= 0 ? 0600 : 0666;
    if (e->kind == FILE_NEW_PINNED) {
        // Without a name, it goes with the process whatever ends it: nothing to guard.
        e->temp = file_system_make_unnamed(e->dir, mode);
        if (e->temp < 0) return errno;
        e->unnamed = true;
        e->writing = e->temp;
        return 0;
    }
    // The handler is in place before the file exists, and no signal comes between its
    // creation and its guard.
    arm_ending_signals(e);
    int error = EEXIST;
    for (unsigned attempt = 0; attempt < 64 && error == EEXIST; ++attempt) {
        temp_name(e->temp_name, attempt);
        sigset_t former;
        block_ending_signals(&former);
        e->temp = openat(e->dir, e->temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         mode);
        error = e->temp < 0 ? errno : 0;
        if (e->temp >= 0) e->guarding = 1;
        sigprocmask(SIG_SETMASK, &former, nullptr);
    }
    if (error != 0) return error;
    if (e->found >= 0) error = keep_owner(e, e->temp);
    if (error != 0) {
        close_fd(&e->temp);
        unlinkat(e->dir, e->temp_name, 0);
        guard(e, 0);
        return error;
    }
    e->writing = e->temp;
    return 0;
}

// Blocks the ending signals until `finish`, which delivers them once the file is whole.
static void hold_ending_signals(FileExport* e) {
    if (e->held) return;
    block_ending_signals(&e->held_mask);
    e->held = true;
}

static int open_in_place(FileExport* e) {
    if (e->found >= 0) {
        // A regular file's old bytes are written over: no ending signal cuts that short. A
        // FIFO, a device or a socket is not waited on (a FIFO without a reader: ENXIO), and
        // holds nothing that a signal could leave half written.
        bool regular = S_ISREG(e->st.st_mode);
        if (regular) hold_ending_signals(e);
        e->file =
            file_system_reopen(e->found, O_WRONLY | (regular ? 0 : O_NONBLOCK), e->st, e->path);
        if (e->file >= 0 && regular) file_system_save(e->file, &e->saved);
        if (e->file >= 0 && !regular) {
            int flags = fcntl(e->file, F_GETFL);
            if (flags == -1 || fcntl(e->file, F_SETFL, flags & ~O_NONBLOCK) == -1) {
                int error = errno;
                close_fd(&e->file);
                return error;
            }
        }
    } else if (e->kind == FILE_NEW_PINNED) {
        // Nothing there yet, in a directory whose names cannot be moved, on a file system that
        // makes no file without a name: made as any new file, where a failure or a SIGKILL can
        // leave it short.
        hold_ending_signals(e);
        e->file = openat(e->dir, e->name,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        e->made = e->file >= 0;
    } else {
        errno = ENOENT;
    }
    if (e->file < 0) return errno;
    e->writing = e->file;
    return 0;
}

// Sets back what the write took from a regular file written in place: the set-user-ID and
// set-group-ID bits, which the kernel takes from a file that a process without CAP_FSETID
// writes (only its owner may set them again), and a file capability, which it takes from any
// written file (only a process with CAP_SETFCAP may). Ignored otherwise: the data is whole
// either way.
static void keep_mode_in_place(FileExport* e) {
    struct stat now;
    if (e->found < 0 || !S_ISREG(e->st.st_mode)) return;
    file_system_give_back(e->file, e->saved);
    if (fstat(e->file, &now) != 0) return;
    if ((now.st_mode & 07777) == (e->st.st_mode & 07777) || now.st_uid != geteuid()) return;
    int ignored = fchmod(e->file, e->st.st_mode & 07777);
    (void)ignored;
}

static int room_for(FileExport* e, unsigned long long size) {
    struct stat st;
    if (fstat(e->writing, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < size)
        return EFBIG;
    // The file's own blocks are written over; the rest must be free, for this process.
    struct statvfs fs;
    // A file system that reports no size (the one memfds live on) sets no bound here.
    if (fstatvfs(e->writing, &fs) != 0 || fs.f_blocks == 0) return 0;
    unsigned long long blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    unsigned long long room = (unsigned long long)st.st_blocks * 512 + blocks * fs.f_frsize;
    return size > room ? ENOSPC : 0;
}

static int write_data(FileExport* e, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(e->writing, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        at += n;
        size -= (size_t)n;
    }
    return 0;
}

static int cut(FileExport* e, unsigned long long size) {
    struct stat st;
    if (fstat(e->writing, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;
    return ftruncate(e->writing, (off_t)size) == 0 ? 0 : errno;
}

static int flush(FileExport* e) {
    struct stat st;
    if (fstat(e->writing, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;
    return fsync(e->writing) == 0 ? 0 : errno;
}

static int replace(FileExport* e) {
    if (e->unnamed) {
        // Named once whole; a name that appeared meanwhile is not taken over (EEXIST).
        int error = file_system_name_unnamed(e->temp, e->dir, e->name);
        if (error != 0) return error;
        // Named, with its data on the disk already: what its close says changes nothing.
        close_fd(&e->temp);
        return 0;
    }
    int error = close(e->temp) == 0 ? 0 : errno;
    e->temp = -1;
    if (error != 0) return error;
    sigset_t former;
    block_ending_signals(&former);
    error = renameat(e->dir, e->temp_name, e->dir, e->name) == 0 ? 0 : errno;
    if (error == 0) e->guarding = 0;
    sigprocmask(SIG_SETMASK, &former, nullptr);
    return error;
}

static int flush_directory(FileExport* e) {
    // A file system that cannot flush a directory on its own (EINVAL) keeps its entries with
    // the file's data; a directory that this process may not read (EBADF: it holds it only as
    // a path) is not its to flush.
    return fsync(e->dir) == 0 || errno == EINVAL || errno == EBADF ? 0 : errno;
}

static void discard(FileExport* e) {
    close_fd(&e->temp);
    if (e->unnamed) return; // gone with its descriptor
    unlinkat(e->dir, e->temp_name, 0);
    guard(e, 0);
}

static void finish(FileExport* e, bool whole) {
    if (e == nullptr) return;
    // A file that the write in place made and could not fill goes, where its directory lets it.
    if (!whole && e->made) {
        struct stat st;
        if (fstat(e->file, &st) == 0 && holds(e->dir, e->name, st)) unlinkat(e->dir, e->name, 0);
    }
    if (whole && e->file >= 0) keep_mode_in_place(e);
    guard(e, 0);
    disarm_ending_signals(e);
    close_fd(&e->temp);
    close_fd(&e->file);
    close_fd(&e->found);
    close_fd(&e->dir);
    sigaction(SIGXFSZ, &e->former_xfsz, nullptr);
    sigaction(SIGPIPE, &e->former_pipe, nullptr);
    // An ending signal held off during the write in place ends the process now, as it would
    // have.
    bool held = e->held;
    sigset_t mask = e->held_mask;
    delete e;
    if (held) sigprocmask(SIG_SETMASK, &mask, nullptr);
}

const FileCalls FILE_CALLS = {open_target, stage, keep,    open_in_place,   room_for, write_data,
                              cut,         flush, replace, flush_directory, discard,  finish};
