"""What a save writes to: a regular file is replaced whole and keeps what it had; anything else is written through
or refused naming the path, and never replaced."""

import os
import socket
import stat
import subprocess
import sys
import tempfile

import pytest

import sorvan_cluster._core as core

Sorvan = core.Sorvan

IMAGE = Sorvan(n_clusters=3).__getstate__()  # an unfitted model: a few hundred bytes, under any pipe's buffer

ROOT = os.geteuid() == 0


def mkfifo_read(path):
    """A FIFO with a reader that has not read yet: what is written waits in the pipe's buffer."""
    os.mkfifo(path)
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


def read_all(fd):
    try:
        return os.read(fd, 1 << 20)
    finally:
        os.close(fd)


# node: (how to make it at a path, the refusal or None for a write through, how to read what it got, its kind)
NODES = {
    "fifo with a reader": (mkfifo_read, None, read_all, stat.S_ISFIFO),
    "fifo without a reader": (os.mkfifo, "no process reads the FIFO", None, stat.S_ISFIFO),
    "socket": (lambda p: socket.socket(socket.AF_UNIX).bind(p), "a save cannot write to a socket", None, stat.S_ISSOCK),
    # The one /dev/null is made of, in a scratch folder.
    "character device": (lambda p: os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, 3)), None, None, stat.S_ISCHR),
}


@pytest.mark.parametrize("node", list(NODES))
def test_what_is_not_a_regular_file_is_written_through_or_refused_never_replaced(node, tmp_path):
    make, refusal, received, kind = NODES[node]
    if node == "character device" and not ROOT:
        pytest.skip("making a device takes root")
    path = str(tmp_path / "node")
    reader = make(path)
    if refusal is None:
        Sorvan(n_clusters=3).save(path)
        if received is not None:
            assert received(reader) == IMAGE
    else:
        with pytest.raises(ValueError) as e:
            Sorvan(n_clusters=3).save(path)
        assert str(e.value) == f"write failed: {refusal}: {path!r}"
    assert kind(os.lstat(path).st_mode)
    assert os.listdir(tmp_path) == ["node"]


# Standard output redirected by the shell: the model lands between what was written before and after.
STDOUT_SAVE = """
import os
import sorvan_cluster._core as core
os.write(1, b"lines before\\n")
core.Sorvan(n_clusters=3).save("/dev/stdout")
os.write(1, b"after")
"""


@pytest.mark.parametrize("to_file", [True, False], ids=["file", "pipe"])
def test_a_save_to_standard_output_writes_at_its_offset(to_file, tmp_path):
    expected = b"lines before\n" + IMAGE + b"after"
    if to_file:
        log = tmp_path / "log"
        with open(log, "wb") as out:
            node = os.fstat(out.fileno())
            subprocess.run([sys.executable, "-c", STDOUT_SAVE], stdout=out, check=True)
        assert log.read_bytes() == expected
        assert os.stat(log).st_ino == node.st_ino and os.listdir(tmp_path) == ["log"]
    else:
        assert subprocess.run([sys.executable, "-c", STDOUT_SAVE], capture_output=True, check=True).stdout == expected


@pytest.mark.parametrize("link", ["/dev/fd/{}", "/proc/self/fd/{}"])
def test_a_save_through_an_own_descriptor_writes_at_its_offset(link, tmp_path):
    path = tmp_path / "m.sorvan"
    with open(path, "wb") as out:
        Sorvan(n_clusters=3).save(link.format(out.fileno()))
        assert out.tell() == len(IMAGE)
        out.write(b"after")
    assert path.read_bytes() == IMAGE + b"after"
    with open(path, "r+b") as out:
        out.truncate(len(IMAGE))
    assert Sorvan.load(str(path)).get_params()["n_clusters"] == 3
    assert os.listdir(tmp_path) == ["m.sorvan"]


def test_a_file_behind_another_processs_descriptor_is_refused(tmp_path):
    log = tmp_path / "log"
    with open(log, "wb") as out:
        out.write(b"theirs")
        out.flush()
        child = subprocess.Popen(["sleep", "30"], stdout=out)
    try:
        path = f"/proc/{child.pid}/fd/1"
        with pytest.raises(ValueError) as e:
            Sorvan().save(path)
        assert str(e.value) == (
            f"write failed: a file behind another process's descriptor is neither replaced nor written to: {path!r}"
        )
    finally:
        child.kill()
        child.wait()
    assert log.read_bytes() == b"theirs"
    assert sorted(os.listdir(tmp_path)) == ["log"]


@pytest.mark.skipif(not ROOT, reason="giving a file to another owner takes root")
def test_a_replaced_file_keeps_owner_group_and_mode(tmp_path):
    path = tmp_path / "m.sorvan"
    for mode in (0o640, 0o664, 0o2664):
        Sorvan().save(str(path))
        os.chown(path, 1234, 5678)
        os.chmod(path, mode)
        Sorvan(n_clusters=mode).save(str(path))
        st = os.stat(path)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (1234, 5678, mode)
        assert Sorvan.load(str(path)).get_params()["n_clusters"] == mode


def test_a_name_of_250_characters_saves(tmp_path):
    path = tmp_path / ("m" * 243 + ".sorvan")
    for k in (2, 3):  # a new file, then a replaced one
        Sorvan(n_clusters=k).save(str(path))
        assert Sorvan.load(str(path)).get_params()["n_clusters"] == k
    assert os.listdir(tmp_path) == [path.name]


# A folder this process may not write to, holding a file it may: the refusal names the folder. Root writes any
# folder, so as root the second save runs after the child has given its rights up.
READ_ONLY_FOLDER = """
import os, sys
import sorvan_cluster._core as core
folder = sys.argv[1]
path = os.path.join(folder, "m.sorvan")
core.Sorvan().save(path)
os.chmod(folder, 0o555)
if os.geteuid() == 0:
    os.chown(path, 65534, 65534)
    os.setgid(65534)
    os.setuid(65534)
try:
    core.Sorvan(n_clusters=4).save(path)
except ValueError as e:
    print(e)
"""


def test_a_read_only_folder_is_named():
    folder = tempfile.mkdtemp()  # under /tmp, which a child without root's rights can reach
    try:
        done = subprocess.run([sys.executable, "-c", READ_ONLY_FOLDER, folder], capture_output=True, text=True)
    finally:
        os.chmod(folder, 0o755)
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)
    path = os.path.join(folder, "m.sorvan")
    assert done.stdout.strip() == (
        f"write failed: Permission denied (os error 13): {path!r} is writable, but its folder {folder!r} is not: "
        "a save makes the new file in the folder and renames it over the old one"
    ), done.stderr
