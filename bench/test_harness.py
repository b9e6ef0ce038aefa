"""Checks of the harness's promises that protect other people's files and processes: a private
folder is removed only by its maker and only while its path still names it; a timeout or an
interrupt leaves no process behind; write_new replaces a file whole.

    python -m pytest -q bench/test_harness.py
"""
import os
import signal
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402


def test_forked_child_leaves_the_parents_folder():
    d = harness.private_dir("test-")
    pid = os.fork()
    if pid == 0:  # the child's exit path runs remove() too
        d.remove()
        os._exit(0)
    os.waitpid(pid, 0)
    assert d.path.is_dir()
    d.remove()
    assert not d.path.exists()


@pytest.mark.parametrize("replace", ["folder", "link"])
def test_a_folder_put_in_its_place_is_never_removed(replace):
    d = harness.private_dir("test-")
    with harness.private_dir("other-") as other:
        (other / "keep").write_text("x")
        os.rmdir(d.path)
        if replace == "folder":  # same name, possibly the same inode number on tmpfs
            os.mkdir(d.path)
            (d.path / "keep").write_text("x")
        else:
            os.symlink(other, d.path)
        d.remove()
        assert (d.path / "keep").exists() and (other / "keep").exists()
        if replace == "folder":
            os.unlink(d.path / "keep")
            os.rmdir(d.path)
        else:
            os.unlink(d.path)


def test_relative_base_is_refused():
    with pytest.raises(ValueError):
        harness.private_dir("test-", base="relative")


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_timeout_kills_the_whole_group():
    fin = harness.run_fresh(["bash", "-c", "sleep 60 & echo $!; wait"], timeout=1.0)
    assert fin.timed_out and fin.returncode is None and not fin.ok
    assert "no result within" in fin.error()
    time.sleep(0.2)
    assert not _alive(int(fin.stdout.split()[0]))


def test_interrupted_caller_leaves_no_child():
    started = []

    def poke():
        time.sleep(0.5)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=poke).start()
    with pytest.raises(KeyboardInterrupt):
        harness.run_fresh([sys.executable, "-c", "import time; time.sleep(60)"], timeout=60,
                          poll=lambda child: started.append(child.pid))
    assert started and not _alive(started[0])


def make_folder_and_hang(note):
    """(called in a fresh process by the test below)"""
    d = harness.private_dir("hang-")
    Path(note).write_text(str(d.path))
    time.sleep(60)


def test_a_killed_call_leaves_no_folder():
    with harness.private_dir("test-") as t:
        note = t / "path"
        res, fin = harness.call_fresh("test_harness", "make_folder_and_hang", {"note": str(note)},
                                      timeout=3)
        assert fin.timed_out and res is None
        assert note.exists() and not Path(note.read_text()).exists()


def test_run_and_call_report_output_status_and_cpu():
    fin = harness.run_fresh([sys.executable, "-c",
                             "import sys; sum(range(10**7)); print('out'); sys.exit(3)"])
    assert (fin.returncode, fin.stdout.strip(), fin.ok) == (3, "out", False)
    assert fin.cpu > 0 and fin.wall >= fin.cpu * 0.5
    res, fin = harness.call_fresh("maths", "xlogx", {"u": 2.0})
    assert fin.ok and res == pytest.approx(2.0 * 0.6931471805599453)


def test_write_new_replaces_whole_and_keeps_the_mode():
    with harness.private_dir("test-") as d:
        f = d / "a.json"
        f.write_text("old")
        os.chmod(f, 0o640)
        harness.write_new(f, lambda t: Path(t).write_text("new"))
        assert f.read_text() == "new" and os.stat(f).st_mode & 0o777 == 0o640
        with pytest.raises(ZeroDivisionError):
            harness.write_new(f, lambda t: 1 / 0)
        assert sorted(os.listdir(d)) == ["a.json"] and f.read_text() == "new"
