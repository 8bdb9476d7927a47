"""FTP for fsspec, and so for pandas, dask, xarray, zarr and UPath: protocols `cftp`
(plain, or explicit TLS with tls=True) and `cftps` (implicit TLS).

    import pandas as pd
    df = pd.read_csv("cftp://alice:s3cret@ftp.example.org:2121/data/a.csv")

The file system takes fsspec's own FTP arguments (host, port, username,
password, acct, block_size, tempdir, timeout, encoding, tls), so switching is
a change of protocol, and ours: tls="explicit"|"implicit", ca_file, verify,
jobs, and section=, which takes everything, the password included, from a
section of the config file CORVANE_CONFIG names; only the section's name is
then pickled to a dask worker, never a secret.

An instance holds two pools of sessions, shared by its threads: `jobs`
sessions for listings, metadata and bulk copies, and one session per open
file, so that several files stream at once. Trees are copied by the transfer
engine; lists of files by `jobs` threads.
"""

from __future__ import annotations

import calendar
import contextlib
import dataclasses
import datetime
import ftplib
import hashlib
import os
import posixpath
import threading
import warnings
import weakref
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import unquote, urlsplit

from fsspec.callbacks import DEFAULT_CALLBACK
from fsspec.spec import AbstractFileSystem

from corvane.ftp import _features, _jobs, _plan, transfer
from corvane.ftp._ftpfile import BROKEN, TRANSPORT_FAULTS, TRIES, FTPFile, Stream
from corvane.ftp._names import is_entry_name
from corvane.ftp._sessions import SessionPool
from corvane.ftp import settings
from corvane.ftp.connect import class_for, connect

__all__ = ["CorvaneFTPFileSystem", "CorvaneFTPSFileSystem", "register"]

_instances = weakref.WeakValueDictionary()  # id -> file system: their hash is set only after __init__


def _fresh_pools_after_fork():
    # A forked child must not speak on its parent's connections: it logs in afresh. (fsspec's
    # own hook has cleared its instance cache by now, and so may have let cached instances go.)
    for fs in list(_instances.values()):
        fs._make_pools()


os.register_at_fork(after_in_child=_fresh_pools_after_fork)


def _utc(seconds):
    return None if seconds is None else datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


def _time_fact(text):
    """YYYYMMDDHHMMSS[.fff] in UTC (MDTM, MLST) as seconds since the epoch; None if malformed."""
    text = text.strip()
    if len(text) < 14 or not text[:14].isdigit():
        return None
    try:
        whole = calendar.timegm((int(text[0:4]), int(text[4:6]), int(text[6:8]), int(text[8:10]),
                                 int(text[10:12]), int(text[12:14]), 0, 0, 0))
        return whole + (float(text[14:]) if text[14:15] == "." and text[15:].isdigit() else 0.0)
    except (ValueError, OverflowError):
        return None


class CorvaneFTPFileSystem(AbstractFileSystem):
    """An FTP server as an fsspec file system (see the module's docstring)."""

    protocol = ("cftp",)
    root_marker = "/"
    default_tls = None

    def __init__(self, host=None, port=None, username=None, password=None, acct=None, block_size=None,
                 tempdir=None, timeout=30, encoding=None, tls=None, *, ca_file=None, verify=True, jobs=4,
                 section=None, **kwargs):
        super().__init__(**kwargs)
        if isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1:
            raise ValueError(f"jobs must be a whole number of sessions, at least 1, not {jobs!r}")
        if section is not None:
            chosen = settings.from_section(section)
            if host and host != chosen.host:
                raise ValueError(f"section [{section}] names the server {chosen.host}, the URL {host}: "
                                 f"drop the host from the URL or use the section of {host}")
            self.path_class = class_for(dataclasses.replace(chosen, acct=acct) if acct else chosen)
        else:
            if not host:
                raise ValueError("no FTP server: give host= (or a URL cftp://host/path), or section=")
            tls = self.default_tls if tls is None else tls
            self.path_class = connect(host, int(port) if port else None, user=username or "anonymous",
                                      password=password or "", tls=tls, ca_file=ca_file, verify=verify,
                                      timeout=float(timeout), encoding=encoding or "utf-8", acct=acct or "")
        self.url = self.path_class.settings.url
        self.jobs = jobs
        self.blocksize = block_size or self.blocksize
        # The directory on the server that holds a file being written until it is committed, as
        # with fsspec's FTP (there only in transactions); None: beside the file, so that the
        # rename into place never crosses directories.
        self.tempdir = self._strip_protocol(tempdir) if tempdir else None
        self._features = None
        self._lock = threading.Lock()
        self._make_pools()
        _instances[id(self)] = self

    def _make_pools(self):
        top = self.path_class("/")
        self.pool = SessionPool(top, cap=self.jobs)
        self.files_pool = SessionPool(top)  # open files, each on its own: no cap, or they wait on each other
        finalizer = getattr(self, "_finalizer", None)
        if finalizer is not None:
            finalizer.detach()
        self._finalizer = weakref.finalize(self, _close_pools, os.getpid(), self.pool, self.files_pool)

    # ---- paths and URLs

    @classmethod
    def _strip_protocol(cls, path):
        if isinstance(path, list):
            return [cls._strip_protocol(p) for p in path]
        path = os.fspath(path)
        if "://" in path:
            path = urlsplit(path).path
        path = "/" + path.lstrip("/")
        return path.rstrip("/") or "/"

    @staticmethod
    def _get_kwargs_from_urls(path):
        parts = urlsplit(path)
        out = {}
        if parts.hostname:
            out["host"] = parts.hostname
        if parts.port:
            out["port"] = parts.port
        if parts.username:
            out["username"] = unquote(parts.username)
        if parts.password is not None:
            out["password"] = unquote(parts.password)
        return out

    def unstrip_protocol(self, name):
        return f"{self.protocol[0]}://{self.path_class.settings.host}:{self.path_class.settings.port}{name}"

    def where(self, path):
        return f"{self.url}{path}"

    def not_found(self, path, exc):
        return FileNotFoundError(2, f"{self.where(path)}: no such file, or not a file ({exc})", path)

    # ---- sessions

    def take_session(self, files=False):
        return (self.files_pool if files else self.pool).take()

    @contextlib.contextmanager
    def _client(self):
        session = self.take_session()
        try:
            yield session.client
        except ftplib.error_perm:
            self.pool.give_back(session)  # a refusal leaves the session in step
            raise
        except BaseException:
            self.pool.discard(session)
            raise
        else:
            self.pool.give_back(session)

    def _run(self, work):
        """work(client) on a session of the pool, tried again on a fresh one after a fault."""
        for attempt in range(TRIES):
            try:
                with self._client() as client:
                    return work(client)
            except BROKEN as exc:
                if isinstance(exc, (FileNotFoundError, FileExistsError, PermissionError)) or attempt == TRIES - 1:
                    raise

    def _feature(self, name):
        if self._features is None:
            self._features = self._run(_features.of)
        return name in self._features

    # ---- listings and metadata

    def ls(self, path, detail=True, refresh=False, **kwargs):
        path = self._strip_protocol(path)
        entries = None
        if not refresh:
            try:
                entries = self.dircache[path]
            except KeyError:
                pass
        if entries is None:
            entries = self._listing(path)
            if entries is None:  # a file
                entries = [self.info(path, refresh=True)]
            else:
                self.dircache[path] = entries
        return list(entries) if detail else [entry["name"] for entry in entries]

    def _listing(self, path):
        """The entries of the directory `path`; None when `path` is a file."""
        mlsd = self._feature("MLST")

        def listed(client):
            try:
                found, unknown = _plan.Lister(mlsd, self.path_class.settings.host).listing(client, path, ())
            except ftplib.error_perm as exc:
                return exc
            except (ConnectionRefusedError, ConnectionResetError) as exc:
                return _refusal(client, exc)
            for line in unknown:  # not guessed at, and not dropped unsaid
                warnings.warn(f"{self.where(path)} lists a line in no format known here (Unix, Windows/IIS, "
                              f"EPLF): {line!r}; it is left out", stacklevel=2)
            return [self._entry(client, path, *item[:5]) for item in found if is_entry_name(item[4])]

        entries = self._run(listed)
        base = posixpath.basename(path)
        if isinstance(entries, list) and (mlsd or (entries and not (len(entries) == 1 and
                                                                      entries[0]["name"].endswith("/" + base)))):
            return entries
        # LIST of a file lists the file, and of a missing path (on some servers) nothing.
        if self._run(lambda client: _is_directory(client, path)):
            return entries if isinstance(entries, list) else []
        if self._file_info(path) is not None:
            return None
        raise FileNotFoundError(2, f"{self.where(path)}: no such directory"
                                   f"{f' ({entries})' if isinstance(entries, Exception) else ''}", path)

    def _entry(self, client, top, kind, size, mtime, unique, name):
        entry = {"name": posixpath.join(top, name), "size": size, "type": "directory" if kind == "d" else "file",
                 "islink": kind == "l"}
        if kind == "l":
            # A link to a file is read as the file; a link to a directory is never walked into
            # (it may lead back up the tree), as with the transfer engine.
            target = _plan.link_size(client, entry["name"])
            if target is None:
                entry.update(type="other", size=0)
            else:
                entry["size"] = target
        if kind == "d":
            entry["size"] = 0
        if mtime is not None:
            entry["mtime"] = _utc(mtime)
        if unique:
            entry["unique"] = unique
        return entry

    def info(self, path, refresh=False, **kwargs):
        path = self._strip_protocol(path)
        if path == "/":
            return {"name": "/", "size": 0, "type": "directory", "islink": False}
        if not refresh:
            parent = self.dircache.get(self._parent(path))
            if parent is not None:
                for entry in parent:
                    if entry["name"] == path and (entry["type"] != "file" or "mtime" in entry):
                        return dict(entry)
        found = self._file_info(path)
        if found is not None:
            return found
        if self._run(lambda client: _is_directory(client, path)):
            return {"name": path, "size": 0, "type": "directory", "islink": False}
        raise FileNotFoundError(2, f"{self.where(path)}: no such file or directory", path)

    def _file_info(self, path):
        """MLST where the server has it, else SIZE and MDTM; None for a directory or nothing."""
        if self._feature("MLST"):
            def mlst(client):
                try:
                    reply = client.sendcmd(f"MLST {path}")
                except ftplib.error_perm:
                    return None
                return _mlst_facts(reply)
            facts = self._run(mlst)
            if facts is None:
                return None
            kind = facts.get("type", "").lower()
            if kind in ("dir", "cdir", "pdir"):
                return {"name": path, "size": 0, "type": "directory", "islink": False,
                        **({"mtime": _utc(_time_fact(facts["modify"]))} if facts.get("modify") else {})}
            size = int(facts["size"]) if facts.get("size", "").isdigit() else None
            if size is None:
                size = self._run(lambda client: _plan.link_size(client, path))
            entry = {"name": path, "size": size or 0, "type": "file", "islink": "link" in kind}
            if facts.get("modify") and _time_fact(facts["modify"]) is not None:
                entry["mtime"] = _utc(_time_fact(facts["modify"]))
            if facts.get("unique"):
                entry["unique"] = facts["unique"]
            return entry

        def size_and_time(client):
            for command in (f"SIZE {path}", f"MDTM {path}"):
                client.putcmd(command)  # two questions, one round trip
            replies = [client.getmultiline() for _ in range(2)]
            for reply in replies:
                if reply[:1] == "4":
                    raise ftplib.error_temp(reply)
            return replies
        size, mtime = self._run(size_and_time)
        if not size.startswith("213") or not size.split()[1:2] or not size.split()[1].isdigit():
            return None
        entry = {"name": path, "size": int(size.split()[1]), "type": "file", "islink": False}
        if mtime.startswith("213") and _time_fact(mtime[4:]) is not None:
            entry["mtime"] = _utc(_time_fact(mtime[4:]))
        return entry

    def modified(self, path):
        info = self.info(path)
        if info.get("mtime") is None:
            raise NotImplementedError(f"{self.where(self._strip_protocol(path))}: the server gives no "
                                      f"modification time for it")
        return info["mtime"]

    def checksum(self, path):
        return int(self.ukey(path)[:16], 16)

    def ukey(self, path):
        # Stable across processes (dask asks it in the client and tokenizes on it): the server,
        # the path, and what the server says of its size and time.
        info = self.info(path)
        text = f"{self.url}|{info['name']}|{info.get('size')}|{info.get('mtime')}|{info.get('unique')}"
        return hashlib.sha256(text.encode()).hexdigest()

    def isdir(self, path):
        path = self._strip_protocol(path)
        if path == "/":
            return True
        parent = self.dircache.get(self._parent(path))
        if parent is not None:
            for entry in parent:
                if entry["name"] == path:
                    return entry["type"] == "directory"
            return False
        return self._run(lambda client: _is_directory(client, path))

    def find(self, path, maxdepth=None, withdirs=False, detail=False, **kwargs):
        """As fsspec's find, with the directories of each level listed on `jobs` sessions at once."""
        path = self._strip_protocol(path)
        if maxdepth is not None and maxdepth < 1:
            raise ValueError("maxdepth must be at least 1")
        out = {}
        try:
            first = self.ls(path, detail=True, **kwargs)  # a directory's listing, or a file as itself
        except FileNotFoundError:
            return {} if detail else []
        if len(first) == 1 and first[0]["name"] == path and first[0]["type"] != "directory":
            out[path] = first[0]
        else:
            if withdirs and path != "/":
                out[path] = {"name": path, "size": 0, "type": "directory", "islink": False}
            level, depth = [path], 1
            with ThreadPoolExecutor(max_workers=self.jobs) as threads:
                while level:
                    listings = [first] if first is not None else \
                        list(threads.map(lambda d: self._listed_or_empty(d, kwargs), level))
                    first = None
                    level = []
                    for entries in listings:
                        for entry in entries:
                            if entry["type"] == "directory":
                                if maxdepth is None or depth < maxdepth:
                                    level.append(entry["name"])
                                if withdirs:
                                    out[entry["name"]] = entry
                            else:
                                out[entry["name"]] = entry
                    depth += 1
        names = sorted(out)
        return {name: out[name] for name in names} if detail else names

    def _listed_or_empty(self, path, kwargs):
        try:
            return self.ls(path, detail=True, **kwargs)
        except FileNotFoundError:
            return []  # gone while the tree was walked, as fsspec's walk takes it

    # ---- files

    def _open(self, path, mode="rb", block_size=None, autocommit=True, cache_options=None, **kwargs):
        path = self._strip_protocol(path)
        if mode not in ("rb", "wb", "xb"):
            raise ValueError(f"{self.where(path)}: mode {mode!r}; FTP files open 'rb', 'wb' or 'xb'")
        if mode == "xb":
            if self.exists(path):
                raise FileExistsError(17, f"{self.where(path)} exists", path)
            mode = "wb"
        if mode == "rb" and self.isdir(path):
            raise IsADirectoryError(21, f"{self.where(path)} is a directory", path)
        if mode == "wb":
            self.invalidate_cache(path)
        return FTPFile(self, path, mode=mode, block_size=block_size or self.blocksize, autocommit=autocommit,
                       cache_options=cache_options, **kwargs)

    def cat_file(self, path, start=None, end=None, **kwargs):
        path = self._strip_protocol(path)
        if (start or 0) >= 0 and (end is None or end >= 0):
            # No size needed: one RETR from `start`, ended at `end` or where the server says.
            stream = Stream(self, path)
            try:
                return stream.read(start or 0, end)
            finally:
                stream.close()
        return super().cat_file(path, start=start, end=end, **kwargs)

    def pipe_file(self, path, value, mode="overwrite", **kwargs):
        if mode == "create" and self.exists(path):
            raise FileExistsError(17, f"{self.where(self._strip_protocol(path))} exists", path)
        with self.open(path, "wb", **kwargs) as f:
            f.write(value)

    def rename_into_place(self, temp, path):
        try:
            # As the engine's uploads: over the old copy, or where the server will not rename
            # over a name, in its place once it is removed.
            self._run(lambda client: _jobs.place(client, temp, path, lambda only_copy: None))
        except ftplib.error_perm as exc:
            self.remove_quietly(temp)
            raise PermissionError(f"{self.where(path)}: the server refused to put the new copy in place "
                                  f"({exc}); the old one is as it was") from None
        self.invalidate_cache(path)

    def remove_quietly(self, path):
        if path is None:
            return
        try:
            self._run(lambda client: client.sendcmd(f"DELE {path}"))
        except (ftplib.Error, OSError, EOFError):
            pass  # the failure that brought us here is the one to report

    # ---- changes

    def mkdir(self, path, create_parents=True, **kwargs):
        path = self._strip_protocol(path)
        if create_parents:
            return self.makedirs(path, exist_ok=True)
        if self.exists(path):
            raise FileExistsError(17, f"{self.where(path)} exists", path)
        try:
            self._run(lambda client: client.sendcmd(f"MKD {path}"))
        except ftplib.error_perm as exc:
            raise FileNotFoundError(2, f"{self.where(path)}: cannot make it ({exc}); does its parent exist?",
                                    path) from None
        self.invalidate_cache(path)

    def makedirs(self, path, exist_ok=False):
        path = self._strip_protocol(path)
        if path == "/":
            if exist_ok:
                return
            raise FileExistsError(17, f"{self.where(path)} exists", path)
        for attempt in range(2):
            try:
                self._run(lambda client: client.sendcmd(f"MKD {path}"))
                self.invalidate_cache(path)
                return
            except ftplib.error_perm as exc:
                refusal = exc
            if self._run(lambda client: _is_directory(client, path)):
                if exist_ok:
                    return
                raise FileExistsError(17, f"{self.where(path)} exists", path)
            if attempt:
                break
            if self.isfile(path):
                raise FileExistsError(17, f"{self.where(path)} is a file", path)
            # The parent is missing, or another thread is making it: make sure of it, then again.
            self.makedirs(self._parent(path), exist_ok=True)
        raise PermissionError(f"{self.where(path)}: the server refused to make it ({refusal})")

    def rmdir(self, path):
        path = self._strip_protocol(path)
        try:
            self._run(lambda client: client.sendcmd(f"RMD {path}"))
        except ftplib.error_perm as exc:
            raise OSError(f"{self.where(path)}: cannot remove the directory ({exc}); is it empty?") from None
        self.invalidate_cache(path)

    def rm_file(self, path):
        path = self._strip_protocol(path)
        try:
            self._run(lambda client: client.sendcmd(f"DELE {path}"))
        except ftplib.error_perm as exc:
            raise FileNotFoundError(2, f"{self.where(path)}: cannot remove it ({exc})", path) from None
        self.invalidate_cache(path)

    def _rm(self, path):
        if self.isdir(path):
            self.rmdir(path)
        else:
            self.rm_file(path)

    def rm(self, path, recursive=False, maxdepth=None):
        paths = self.expand_path(path, recursive=recursive, maxdepth=maxdepth)
        kinds = {p: self.info(p)["type"] for p in paths}
        files = [p for p in paths if kinds[p] != "directory"]
        dirs = sorted((p for p in paths if kinds[p] == "directory"), key=lambda p: -p.count("/"))
        if dirs and not recursive:
            raise IsADirectoryError(21, f"{self.where(dirs[0])} is a directory: rm(recursive=True) removes it",
                                    dirs[0])
        with ThreadPoolExecutor(max_workers=self.jobs) as threads:
            list(threads.map(self.rm_file, files))
        for d in dirs:
            self.rmdir(d)

    def mv(self, path1, path2, recursive=False, maxdepth=None, **kwargs):
        if not (isinstance(path1, str) and isinstance(path2, str)) or maxdepth is not None:
            return super().mv(path1, path2, recursive=recursive, maxdepth=maxdepth, **kwargs)
        source, target = self._strip_protocol(path1), self._strip_protocol(path2)
        if source == target:
            return None
        self.info(source)  # FileNotFoundError names the source, not the rename
        if self.isdir(target):
            target = posixpath.join(target, posixpath.basename(source))
        self.makedirs(self._parent(target), exist_ok=True)
        try:
            self._run(lambda client: _jobs.rename(client, source, target))
        except ftplib.error_perm as exc:
            raise PermissionError(f"{self.where(source)}: the server refused to rename it to {target} ({exc})") \
                from None
        self.invalidate_cache(source)
        self.invalidate_cache(target)

    def touch(self, path, truncate=True, **kwargs):
        path = self._strip_protocol(path)
        if truncate or not self.exists(path):
            return self.pipe_file(path, b"")
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d%H%M%S")
        try:
            self._run(lambda client: client.sendcmd(f"MFMT {stamp} {path}"))
        except ftplib.error_perm as exc:
            raise NotImplementedError(f"{self.where(path)}: the server cannot set a file's time ({exc})") \
                from None
        self.invalidate_cache(path)

    def invalidate_cache(self, path=None):
        if path is None:
            self.dircache.clear()
            return
        path = self._strip_protocol(path)
        self.dircache.pop(path, None)
        while path != "/":
            path = self._parent(path)
            self.dircache.pop(path, None)

    # ---- bulk copies

    def get(self, rpath, lpath, recursive=False, callback=DEFAULT_CALLBACK, maxdepth=None, **kwargs):
        top = self._whole_tree(rpath, recursive, maxdepth, lambda _: True)  # the engine copies a file too
        if top is not None:
            return self._engine(transfer.get, self.path_class(top), self._tree_target(rpath, lpath, os.path.isdir,
                                                                                      os.sep), callback)
        pairs = self._collected(super().get, rpath, lpath, recursive=recursive, maxdepth=maxdepth, **kwargs)
        self._copy_pairs(pairs, self._get_one, callback)

    def put(self, lpath, rpath, recursive=False, callback=DEFAULT_CALLBACK, maxdepth=None, **kwargs):
        top = self._whole_tree(lpath, recursive, maxdepth, os.path.isdir)
        if top is not None:
            target = self._strip_protocol(self._tree_target(lpath, rpath, self.isdir, "/"))
            self._engine(transfer.put, os.fspath(lpath), self.path_class(target), callback, put=True)
            self.invalidate_cache(target)
            return None
        pairs = self._collected(super().put, lpath, rpath, recursive=recursive, maxdepth=maxdepth, **kwargs)
        self._copy_pairs(pairs, self._put_one, callback)

    def copy(self, path1, path2, recursive=False, maxdepth=None, on_error=None, **kwargs):
        pairs = self._collected(super().copy, path1, path2, recursive=recursive, maxdepth=maxdepth,
                                on_error=on_error, **kwargs)
        self._copy_pairs(pairs, self._copy_one, DEFAULT_CALLBACK)

    def get_file(self, rpath, lpath, callback=DEFAULT_CALLBACK, outfile=None, **kwargs):
        pairs = getattr(self._collecting, "pairs", None)
        if pairs is not None:
            pairs.append((rpath, lpath))
            return None
        return self._get_one(rpath, lpath, callback)

    def put_file(self, lpath, rpath, callback=DEFAULT_CALLBACK, mode="overwrite", **kwargs):
        pairs = getattr(self._collecting, "pairs", None)
        if pairs is not None:
            pairs.append((lpath, rpath))
            return None
        if mode == "create" and self.exists(rpath):
            raise FileExistsError(17, f"{self.where(self._strip_protocol(rpath))} exists", rpath)
        return self._put_one(lpath, rpath, callback)

    def cp_file(self, path1, path2, **kwargs):
        pairs = getattr(self._collecting, "pairs", None)
        if pairs is not None:
            pairs.append((path1, path2))
            return None
        return self._copy_one(path1, path2)

    _collecting = threading.local()

    def _collected(self, method, *args, **kwargs):
        """The (source, target) pairs fsspec's own `method` would copy, by its rules, not yet copied."""
        self._collecting.pairs = pairs = []
        try:
            method(*args, **kwargs)
        finally:
            del self._collecting.pairs
        return pairs

    def _copy_pairs(self, pairs, one, callback):
        """Directories first, in order, then the files on `jobs` threads."""
        callback.set_size(len(pairs))
        files = []
        # Bound methods are made afresh at each access: compared with ==, not `is`.
        source_is_dir = os.path.isdir if one == self._put_one else self.isdir
        make_dir = (lambda p: os.makedirs(p, exist_ok=True)) if one == self._get_one else \
            (lambda p: self.makedirs(p, exist_ok=True))
        for source, target in pairs:
            if source_is_dir(source):
                make_dir(target)
                callback.relative_update(1)
            else:
                files.append((source, target))
        if len(files) == 1:
            one(*files[0])
            callback.relative_update(1)
            return
        with ThreadPoolExecutor(max_workers=self.jobs) as threads:
            for _ in threads.map(lambda pair: one(*pair), files):
                callback.relative_update(1)

    def _get_one(self, rpath, lpath, callback=DEFAULT_CALLBACK):
        rpath = self._strip_protocol(rpath)
        lpath = os.fspath(lpath)
        if self.isdir(rpath):
            os.makedirs(lpath, exist_ok=True)
            return
        parent = os.path.dirname(lpath)
        if parent:
            os.makedirs(parent, exist_ok=True)
        temp = f"{lpath}.{os.getpid()}-{threading.get_ident()}.cftp-part"
        stream = Stream(self, rpath)
        try:
            with open(temp, "wb") as out:
                offset = 0
                while chunk := stream.read(offset, offset + (4 << 20)):
                    out.write(chunk)
                    offset += len(chunk)
                    callback.relative_update(len(chunk))
            os.replace(temp, lpath)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temp)
            raise
        finally:
            stream.close()

    def _put_one(self, lpath, rpath, callback=DEFAULT_CALLBACK):
        rpath = self._strip_protocol(rpath)
        if os.path.isdir(lpath):
            self.makedirs(rpath, exist_ok=True)
            return
        with open(lpath, "rb") as source:
            self._store(source, rpath, callback)

    def _copy_one(self, path1, path2):
        path1, path2 = self._strip_protocol(path1), self._strip_protocol(path2)
        if self.isdir(path1):
            return self.makedirs(path2, exist_ok=True)
        with self.open(path1, "rb", cache_type="none") as source:
            self._store(source, path2)

    def _store(self, source, rpath, callback=DEFAULT_CALLBACK):
        """The readable, seekable `source` to `rpath`, in one STOR (which makes the missing
        directories). A fault of the connection (a final reply that never comes, a dropped
        session) costs another try from the first byte, as a read is taken up again; a refusal
        does not. Each failed try's temporary file is removed as it fails."""
        start = source.tell()
        for attempt in range(1, TRIES + 1):
            sent = 0
            try:
                with self.open(rpath, "wb") as f:
                    while chunk := source.read(self.blocksize):
                        f.write(chunk)
                        sent += len(chunk)
                        callback.relative_update(len(chunk))
                return
            except TRANSPORT_FAULTS:
                if attempt == TRIES:
                    raise
                source.seek(start)
                callback.relative_update(-sent)

    def _whole_tree(self, source, recursive, maxdepth, isdir):
        """The top of a whole tree the engine can copy in one run, or None."""
        if not (recursive and maxdepth is None and isinstance(source, (str, os.PathLike))):
            return None
        text = os.fspath(source)
        if any(c in text for c in "*?["):
            return None
        return text if isdir(text) else None

    @staticmethod
    def _tree_target(source, target, target_is_dir, sep):
        """Where fsspec's rules put a copied tree: into an existing directory under the
        source's own name, unless the source ends with a separator (as cp -r does)."""
        source, target = os.fspath(source), os.fspath(target)
        into = (target.endswith(("/", sep)) or target_is_dir(target)) and not source.endswith(("/", sep))
        if not into:
            return target.rstrip("/" + sep) or target
        name = posixpath.basename(source.rstrip("/" + sep))
        return f"{target.rstrip('/' + sep)}{sep}{name}"

    def _engine(self, run, source, target, callback, put=False):
        def progress(p):
            callback.set_size(p.files_total)
            callback.absolute_update(p.files_done)
        # Uploads as atomic as the engine makes them by default.
        return run(source, target, jobs=self.jobs, progress=progress)


def _close_pools(pid, *pools):
    # Only in the process that logged them in. In a forked child (fsspec clears its instance
    # cache there, so the cached instances go as the child starts, even a child that is only
    # about to exec) the sessions are the parent's, still in use: a QUIT from here would be
    # read by the parent as the answer to its next command.
    if os.getpid() != pid:
        return
    for pool in pools:
        pool.close()


def _refusal(client, exc):
    """The reply owed after a data connection was refused (see _ftpfile.open_data)."""
    try:
        reply = client.getresp()
    except ftplib.error_perm as refused:
        return refused
    raise ftplib.error_reply(reply) from exc


def _is_directory(client, path):
    """Whether CWD to `path` is accepted. The session goes back to / in the same round trip:
    a session left in a directory that is then removed fails its next listing on Pure-FTPd
    (421 chdir: No such file or directory) even of another directory."""
    client.putcmd(f"CWD {path}")
    client.putcmd("CWD /")
    there, back = client.getmultiline(), client.getmultiline()
    for reply in (there, back):
        if reply[:1] == "4":
            raise ftplib.error_temp(reply)
    if back[:1] != "2":
        raise ftplib.error_reply(back)
    return there[:1] == "2"


def _mlst_facts(reply):
    """The facts of an MLST reply: `250-...`, one line ` fact=v;fact=v; name`, `250 End`."""
    for line in reply.splitlines()[1:]:
        if line.startswith(" "):
            facts_text = line[1:].partition(" ")[0]
            facts = {}
            for fact in facts_text.split(";"):
                key, _, value = fact.partition("=")
                if key:
                    facts[key.lower()] = value
            return facts
    return None


class CorvaneFTPSFileSystem(CorvaneFTPFileSystem):
    """`cftps`: FTP over implicit TLS, on port 990 unless told otherwise."""

    protocol = ("cftps",)
    default_tls = "implicit"


def register(protocols=("ftp", "ftps")):
    """Serve `ftp://` (and `ftps://`, implicit TLS) in this process with these file systems,
    in fsspec, dask, xarray and UPath. pandas opens ftp:// URLs with urllib, not fsspec:
    for pandas use cftp://."""
    import fsspec

    classes = {"ftp": CorvaneFTPFileSystem, "ftps": CorvaneFTPSFileSystem}
    for protocol in protocols:
        if protocol not in classes:
            raise ValueError(f"register serves 'ftp' and 'ftps', not {protocol!r}")
        fsspec.register_implementation(protocol, classes[protocol], clobber=True)
        try:
            from upath.registry import register_implementation
        except ImportError:
            continue
        register_implementation(protocol, "corvane.ftp._upath.CFTPPath", clobber=True)
