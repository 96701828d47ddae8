#!/usr/bin/python3
"""The drop of several files on a slow machine, measured through the real headless host.

Started by bench/run_slow_machine_bench.sh, which builds zenfold-cli, makes the model and checks for root. For each
run this starts `zenfold-cli serve` in a temporary home with an onboarded configuration, the built-in engine (the
real llama-server) and the model given, puts that llama-server (and only it: the host, the document reader and this
script are not slowed) into a CPU cgroup with the quota given, waits until the server answers its health check,
drops the files at once through `move_files` and waits for a "file-filed" event for each of them.

Printed per run: files decided by the model, time to the first file decided by the model, total time, files per
minute, peak resident memory of llama-server (VmHWM), the CPU time it used. First one file alone, then the N files
for each SLOTS value, then the goals against the file alone.

Exit status: 0 when every goal is met, 3 when the run worked but a goal is missed, 1 when the run itself failed
(no cgroup, the host or its server died, a file lost or not filed before the deadline).
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

MODEL_NAME = "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf"
CATEGORIES = ["Legal", "Travel", "Invoices", "Education", "Health", "Work", "Other"]

# Ordinary English documents of a few hundred words, one per category or so: what a user drops.
DOCUMENTS = [
    (
        "invoice-march.txt",
        """Northwind Office Supplies Ltd.
14 Harbour Road, Bristol BS1 4DJ

INVOICE No. 2026-0318
Date: 18 March 2026
Bill to: Ada Lovelace, 22 Elm Street, Bath BA1 2QT

Description                          Qty   Unit price   Amount
A4 copier paper, box of 5 reams        2      24.50      49.00
Black toner cartridge TN-2420          1      61.90      61.90
Desk organiser, walnut                 1      18.75      18.75
Delivery                                               6.00

Subtotal: 135.65 GBP
VAT (20%): 27.13 GBP
Total due: 162.78 GBP

Payment is due within 30 days of the invoice date. Please pay by bank transfer to
Northwind Office Supplies Ltd., sort code 20-44-91, account 53810274, quoting the invoice number.
Late payments may incur a charge of 1.5% per month. Thank you for your business.
""",
    ),
    (
        "tenancy-agreement.txt",
        """ASSURED SHORTHOLD TENANCY AGREEMENT

This agreement is made on 1 April 2026 between Mr Thomas Reed (the Landlord) and Ms Ada Lovelace
(the Tenant) for the property at Flat 3, 22 Elm Street, Bath BA1 2QT.

1. Term. The tenancy begins on 1 April 2026 and runs for a fixed term of twelve months.
2. Rent. The rent is 950 pounds per calendar month, payable in advance on the first day of each month.
3. Deposit. The Tenant pays a deposit of 1,096 pounds, which the Landlord protects in a government
   approved tenancy deposit scheme within 30 days.
4. Repairs. The Landlord keeps the structure, exterior, heating and hot water in repair. The Tenant
   reports any damage promptly and keeps the interior clean and in good order.
5. Notice. Either party may end the tenancy after the fixed term by giving two months' notice in writing.
6. Pets and smoking. No pets are kept and no one smokes in the property without written consent.

Signed by the Landlord and the Tenant in the presence of a witness.
""",
    ),
    (
        "team-meeting-notes.txt",
        """Product team weekly meeting - notes
Tuesday 10 March 2026, 10:00-10:45, room 2.14 and video call

Present: Priya (chair), Marcus, Ada, Jonas, Lena. Apologies: Sam.

1. Release 4.2 status. Two blockers remain: the export dialog crashes with long file names, and the
   German translation is incomplete. Marcus expects both fixed by Friday. Release moved to 24 March.
2. Customer feedback. Support received 31 tickets last week, 12 about slow start-up on older laptops.
   Ada will profile start-up on the reference laptop and report next week.
3. Hiring. Two candidates for the backend role are in the final round; interviews on Thursday.
4. Office move. Facilities confirmed the move to the third floor on 6 April. Everyone packs their
   desk by 3 April.

Actions: Marcus - fix blockers (Fri). Ada - start-up profile (next meeting). Lena - book interview
rooms. Priya - send release note draft.
Next meeting: Tuesday 17 March, same time.
""",
    ),
    (
        "lisbon-itinerary.txt",
        """Your trip to Lisbon - booking reference KX7P2M

Passenger: Ms Ada Lovelace

Outbound: Friday 8 May 2026, flight TP 1331, London Heathrow Terminal 2 dep. 07:05,
arrives Lisbon 09:45. Checked baggage: 1 x 23 kg. Seat 14C.
Return: Tuesday 12 May 2026, flight TP 1350, Lisbon dep. 18:30, arrives London Heathrow 21:10.

Hotel: Casa do Largo, Rua da Mouraria 41, Lisbon. Check-in from 15:00 on 8 May, check-out by
11:00 on 12 May. Four nights, double room, breakfast included. Paid in full: 612 euros.

Please arrive at the airport at least two hours before departure and carry a valid passport.
Online check-in opens 36 hours before each flight. Travel insurance is not included in this booking;
we recommend that you buy it before you travel.
""",
    ),
    (
        "clinic-appointment.txt",
        """Riverside Medical Practice
3 Mill Lane, Bath BA2 3JH   Telephone 01225 480 112

Dear Ms Lovelace,

Following your recent blood test, Dr Okafor would like to see you to discuss the results and review
your medication. An appointment has been booked for you on Wednesday 22 April 2026 at 09:20.

Please arrive ten minutes early and bring a list of any medicines, vitamins or supplements you take.
If you have been asked to fast before the appointment, do not eat for eight hours beforehand; water
is fine. If you cannot attend, please call us at least 24 hours in advance so that the appointment
can be offered to another patient.

Your repeat prescription for blood pressure tablets is ready to collect from the pharmacy.

Yours sincerely,
Reception team, Riverside Medical Practice
""",
    ),
    (
        "statistics-course.txt",
        """Introduction to Statistics (STAT 101) - Course outline, spring term 2026

Lecturer: Dr Hannah Price. Lectures: Mondays and Thursdays 11:00-12:00, Lecture Theatre B.
Tutorials: weekly, in groups of fifteen, starting in week 2.

Aims. The course introduces descriptive statistics, probability, sampling distributions, confidence
intervals and hypothesis tests, with practical work in a spreadsheet and in R.

Weekly plan: 1 data and graphs; 2 averages and spread; 3 probability; 4 random variables;
5 the normal distribution; 6 sampling; 7 confidence intervals; 8 tests for one mean;
9 comparing two groups; 10 correlation and regression.

Assessment: two problem sheets (20% each) and a final written examination (60%).
Reading: Freedman, Pisani and Purves, Statistics, 4th edition.
Office hours: Wednesdays 14:00-16:00, room 4.07. Email questions are answered within two working days.
""",
    ),
    (
        "job-offer.txt",
        """Dear Ada,

Offer of employment - Senior Software Engineer

Following your interviews last week, we are delighted to offer you the position of Senior Software
Engineer in our Platform team, reporting to Priya Raman, Head of Engineering.

Start date: Monday 1 June 2026. Place of work: our Bristol office, with up to three days a week from
home. Salary: 68,000 pounds a year, paid monthly, reviewed each April. Holiday: 27 days a year plus
public holidays. Pension: we contribute 6% of salary. Probation: three months, with one week's notice
on either side; after probation, notice is two months.

This offer depends on satisfactory references and proof of your right to work in the UK. Please
confirm your acceptance by signing and returning a copy of this letter by 15 May 2026.

We look forward to working with you.

Kind regards,
Jonas Weber, People Team
""",
    ),
    (
        "lentil-soup.txt",
        """Red lentil and tomato soup (serves four)

Ingredients: 1 tablespoon olive oil, 1 onion, 2 carrots, 2 cloves of garlic, 1 teaspoon ground cumin,
a pinch of chilli flakes, 200 g red lentils, 1 tin of chopped tomatoes, 1 litre vegetable stock,
juice of half a lemon, salt and pepper, fresh coriander to serve.

Method. Chop the onion and carrots finely. Warm the oil in a large pan and soften the onion and
carrots for eight minutes over a medium heat. Add the crushed garlic, cumin and chilli and stir for
one minute. Rinse the lentils and add them with the tomatoes and stock. Bring to the boil, then
simmer with the lid half on for 25 minutes, until the lentils are soft.

Blend until smooth, or leave it chunky if you prefer. Add the lemon juice, season to taste and serve
with coriander and warm bread. The soup keeps for three days in the fridge and freezes well.
""",
    ),
]


def log(text):
    print(text, flush=True)


class BenchError(Exception):
    """A failure of the run itself: reported, cleaned up after, exit status 1."""


# ---- The CPU cgroup


class CpuCgroup:
    """A cgroup of its own with a CPU quota: cgroup v1's cpu controller where it is mounted, else cgroup v2."""

    PERIOD_US = 100000

    def __init__(self, quota):
        self.quota = quota
        self.path = None
        self.version = None
        name = f"zenfold-slow-bench-{os.getpid()}"
        quota_us = max(1000, int(round(quota * self.PERIOD_US)))
        v1 = "/sys/fs/cgroup/cpu"
        v2 = "/sys/fs/cgroup"
        try:
            if os.path.exists(os.path.join(v1, "cpu.cfs_quota_us")):
                self.version = 1
                self.path = os.path.join(v1, name)
                os.mkdir(self.path)
                self._write("cpu.cfs_period_us", str(self.PERIOD_US))
                self._write("cpu.cfs_quota_us", str(quota_us))
            elif os.path.exists(os.path.join(v2, "cgroup.controllers")):
                self.version = 2
                with open(os.path.join(v2, "cgroup.subtree_control")) as f:
                    if "cpu" not in f.read().split():
                        raise BenchError(
                            "the cgroup v2 root does not hand the cpu controller to its children "
                            "(echo +cpu > /sys/fs/cgroup/cgroup.subtree_control)"
                        )
                self.path = os.path.join(v2, name)
                os.mkdir(self.path)
                self._write("cpu.max", f"{quota_us} {self.PERIOD_US}")
            else:
                raise BenchError("no cgroup v1 cpu controller at /sys/fs/cgroup/cpu and no cgroup v2 at /sys/fs/cgroup")
        except OSError as error:
            self.remove()
            raise BenchError(f"could not make the CPU cgroup: {error}") from error
        self.members = set()

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def describe(self):
        control = "cpu.cfs_quota_us" if self.version == 1 else "cpu.max"
        return f"cgroup v{self.version} {self.path} ({control}: {self.quota:g} CPU)"

    def add(self, pid):
        """Moves the process (all its threads) into the cgroup."""
        if pid in self.members:
            return
        try:
            self._write("cgroup.procs", str(pid))
        except OSError as error:
            raise BenchError(f"could not move process {pid} into {self.path}: {error}") from error
        self.members.add(pid)

    def throttling(self):
        """(periods, throttled periods) so far, or None."""
        try:
            with open(os.path.join(self.path, "cpu.stat")) as f:
                stat = dict(line.split() for line in f if line.strip())
            return int(stat.get("nr_periods", 0)), int(stat.get("nr_throttled", 0))
        except (OSError, ValueError):
            return None

    def remove(self):
        if self.path is None or not os.path.isdir(self.path):
            return
        # The processes of a run are gone by now; a cgroup that still holds one cannot be removed, and says so.
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)
        print(f"slow_machine_bench: could not remove the cgroup {self.path}", file=sys.stderr)


# ---- Processes


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (OSError, IndexError):
        return False


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def cpu_seconds(pid):
    """User and system time of the process so far, in seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


class Host:
    """zenfold-cli serve in a temporary home, spoken to in JSON lines; its llama-server kept in the cgroup."""

    def __init__(self, cli, home, environment, cgroup, log_path):
        self.home = home
        self.app_data = os.path.join(home, "data", "com.zenfold.app")
        self.cgroup = cgroup
        self.lock = threading.Condition()
        self.replies = {}
        self.filed = []  # (seconds since the drop, record)
        self.log_lines = []
        self.server_pids = []  # every llama-server the host started, in order
        self.peak_rss_kib = {}
        self.cpu = {}
        self.next_id = 0
        self.drop_time = None
        self.ended = False
        self.cgroup_error = None
        env = dict(os.environ)
        env.update(environment)
        env["HOME"] = home
        env["XDG_DATA_HOME"] = os.path.join(home, "data")
        self.log_file = open(log_path, "w")
        self.process = subprocess.Popen(
            [cli, "serve"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            text=True,
            bufsize=1,
            # Its own session: Ctrl-C reaches this script alone, which then ends the host in order.
            start_new_session=True,
        )
        self.readers = [
            threading.Thread(target=self._read_output, daemon=True),
            threading.Thread(target=self._read_log, daemon=True),
            threading.Thread(target=self._watch_server, daemon=True),
        ]
        for reader in self.readers:
            reader.start()

    # Standard output: replies and events.
    def _read_output(self):
        for line in self.process.stdout:
            try:
                message = json.loads(line)
            except json.JSONDecodeError:
                continue
            with self.lock:
                if isinstance(message, dict) and message.get("event") == "file-filed":
                    at = time.monotonic() - self.drop_time if self.drop_time is not None else 0.0
                    self.filed.append((at, message.get("payload") or {}))
                elif isinstance(message, dict) and "id" in message:
                    self.replies[message["id"]] = message
                self.lock.notify_all()
        with self.lock:
            self.ended = True
            self.lock.notify_all()

    # Standard error: the host's diagnostic lines (no document text outside debug mode), kept in a file.
    def _read_log(self):
        for line in self.process.stderr:
            self.log_file.write(line)
            self.log_file.flush()
            with self.lock:
                self.log_lines.append(line.rstrip("\n"))
                self.lock.notify_all()

    # Every llama-server the host starts (its PID file) goes into the cgroup as soon as it is seen, also one
    # started again after a crash; its peak memory and CPU time are sampled while it runs.
    def _watch_server(self):
        pid_file = os.path.join(self.app_data, "llama_server.pid")
        while not self.ended:
            try:
                with open(pid_file) as f:
                    pid = int(f.read().strip())
            except (OSError, ValueError):
                pid = None
            if pid is not None and process_alive(pid):
                with self.lock:
                    if pid not in self.server_pids:
                        self.server_pids.append(pid)
                try:
                    self.cgroup.add(pid)
                except BenchError as error:
                    if not process_alive(pid):
                        continue  # it ended between the look and the move
                    with self.lock:
                        self.cgroup_error = str(error)
                        self.lock.notify_all()
                    return
                hwm = status_kib(pid, "VmHWM")
                if hwm is not None:
                    self.peak_rss_kib[pid] = max(hwm, self.peak_rss_kib.get(pid, 0))
                used = cpu_seconds(pid)
                if used is not None:
                    self.cpu[pid] = used
            time.sleep(0.2)

    def check(self):
        if self.cgroup_error:
            raise BenchError(self.cgroup_error)
        if self.ended or self.process.poll() is not None:
            raise BenchError(f"zenfold-cli serve ended (status {self.process.poll()}); see {self.log_file.name}")

    def call(self, command, args=None, timeout=120):
        with self.lock:
            self.next_id += 1
            call_id = self.next_id
        line = json.dumps({"id": call_id, "cmd": command, "args": args or {}}) + "\n"
        try:
            self.process.stdin.write(line)
            self.process.stdin.flush()
        except OSError as error:
            raise BenchError(f"zenfold-cli serve does not read its input: {error}") from error
        deadline = time.monotonic() + timeout
        with self.lock:
            while call_id not in self.replies:
                self.check()
                if time.monotonic() > deadline:
                    raise BenchError(f"no reply to {command} within {timeout} s")
                self.lock.wait(0.5)
            reply = self.replies.pop(call_id)
        if "error" in reply:
            raise BenchError(f"{command} failed: {reply['error']}")
        return reply.get("ok")

    def wait_for_log(self, pattern, timeout):
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for line in self.log_lines:
                    match = expression.search(line)
                    if match:
                        return match
                self.check()
                if time.monotonic() > deadline:
                    raise BenchError(f"the host did not log {pattern!r} within {timeout} s")
                self.lock.wait(0.5)

    def stop(self):
        """Ends the input so the host runs its exit handling (which stops its llama-server); kills what is left."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        # The server dies with the host (it is started with a parent-death signal); one that did not is killed
        # by its own PID, checked to still be a llama-server of this run.
        for pid in self.server_pids:
            deadline = time.monotonic() + 10
            while process_alive(pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            if process_alive(pid):
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if "llama-server" in f.read():
                            os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        for reader in self.readers:
            reader.join(timeout=5)
        self.log_file.close()


# ---- One run


def wait_for_health(port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=10) as answer:
                if answer.status == 200:
                    return
        except (urllib.error.URLError, OSError):
            pass
        time.sleep(1)
    raise BenchError(f"llama-server on port {port} did not become ready within {timeout} s")


def minutes(seconds):
    return f"{seconds:7.1f} s ({seconds / 60:.1f} min)" if seconds is not None else "      -"


def run(options, cgroup, count, slots, label, out_dir):
    """Drops `count` files at once and waits until each is filed; the figures of the run."""
    root = tempfile.mkdtemp(prefix="zenfold-slow-bench-home-")
    home = os.path.join(root, "home")
    library = os.path.join(home, "Zenfold")
    intake = os.path.join(library, ".tmp")
    drops = os.path.join(home, "drops")
    app_data = os.path.join(home, "data", "com.zenfold.app")
    host = None
    try:
        # The host laid out as installed: zenfold-cli, its document reader and llama-server in one folder, and the
        # model where the model store keeps the real one.
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        shutil.copy2(options.cli, os.path.join(bin_dir, "zenfold-cli"))
        reader = os.path.join(os.path.dirname(options.cli), "zenfold-reader")
        shutil.copy2(reader, os.path.join(bin_dir, "zenfold-reader"))
        os.symlink(options.llama_server, os.path.join(bin_dir, "llama-server"))
        os.makedirs(os.path.join(app_data, "models"))
        os.symlink(options.model, os.path.join(app_data, "models", MODEL_NAME))
        os.makedirs(drops)
        names = []
        for i in range(count):
            name, text = DOCUMENTS[i % len(DOCUMENTS)]
            if i >= len(DOCUMENTS):
                stem, extension = os.path.splitext(name)
                name = f"{stem}-{i // len(DOCUMENTS) + 1}{extension}"
            with open(os.path.join(drops, name), "w") as f:
                f.write(text)
            names.append(name)

        environment = {}
        if slots is not None:
            environment["ZENFOLD_INFERENCE_SLOTS"] = str(slots)
        if options.threads:
            environment["LLAMA_ARG_THREADS"] = str(options.threads)
        log_path = os.path.join(out_dir, "host-" + re.sub(r"[^a-z0-9]+", "-", label.lower()).strip("-") + ".log")
        host = Host(os.path.join(bin_dir, "zenfold-cli"), home, environment, cgroup, log_path)
        config = {
            "mainDirectory": library,
            "categories": CATEGORIES,
            "useAICategories": True,
            "monitorDownloads": False,
            "launchAtLogin": False,
            "setupComplete": True,
            "username": "Ada",
            "userInfo": "office worker",
        }
        host.call("save_config", {"config": json.dumps(config, indent=2)})
        host.call("start_llama_server", timeout=300)
        port = int(host.wait_for_log(r"Llama server started on port (\d+)", 120).group(1))
        load_started = time.monotonic()
        wait_for_health(port, 1800)
        load_seconds = time.monotonic() - load_started
        if not host.server_pids:
            raise BenchError("llama-server runs but its PID file was not seen")
        host.call("start_file_watcher")

        periods_before = cgroup.throttling()
        with host.lock:
            host.drop_time = time.monotonic()
            cpu_before = sum(host.cpu.values())
        host.call("move_files", {"sources": [os.path.join(drops, n) for n in names], "destinationDir": intake})

        deadline = host.drop_time + options.deadline_minutes * 60
        with host.lock:
            while len(host.filed) < count:
                host.check()
                if time.monotonic() > deadline:
                    break
                host.lock.wait(1)
            filed = list(host.filed)
            cpu_used = sum(host.cpu.values()) - cpu_before
            drop_seconds = time.monotonic() - host.drop_time
        periods_after = cgroup.throttling()
        periods = None
        if periods_before and periods_after:
            periods = (periods_after[0] - periods_before[0], periods_after[1] - periods_before[1])

        # Every file exactly once in a category folder, nothing left in the intake folder.
        placed = {}
        for category in CATEGORIES:
            folder = os.path.join(library, category)
            for entry in os.listdir(folder) if os.path.isdir(folder) else []:
                placed.setdefault(entry, []).append(category)
        left = sorted(os.listdir(intake)) if os.path.isdir(intake) else []
        missing = [n for n in names if n not in placed]
        doubled = [n for n in names if len(placed.get(n, [])) > 1]
        if len(filed) < count or missing or doubled or left:
            raise BenchError(
                f"{label}: {len(filed)} of {count} files filed after {time.monotonic() - host.drop_time:.0f} s; "
                f"not in a category: {missing or 'none'}; in two: {doubled or 'none'}; "
                f"left in the intake folder: {left or 'none'} (log: {log_path})"
            )

        by_model = [at for at, record in filed if record.get("decided_by") == "model"]
        result = {
            "label": label,
            "count": count,
            "slots": slots,
            "by_model": len(by_model),
            "first_by_model": min(by_model) if by_model else None,
            "first_filed": min(at for at, _ in filed),
            "total": max(at for at, _ in filed),
            "peak_rss_mib": max(host.peak_rss_kib.values(), default=0) / 1024,
            "server_cpu": cpu_used,
            "drop_seconds": drop_seconds,
            "server_starts": len(host.server_pids),
            "load_seconds": load_seconds,
            "periods": periods,
            "files": [(at, record) for at, record in sorted(filed, key=lambda item: item[0])],
        }
        return result
    finally:
        if host is not None:
            host.stop()
        shutil.rmtree(root, ignore_errors=True)


def report(result):
    slots = "product default" if result["slots"] is None else str(result["slots"])
    log(f"--- {result['label']}: {result['count']} file(s), slots {slots}")
    for at, record in result["files"]:
        reason = f"  ({record.get('reason')})" if record.get("decided_by") != "model" else ""
        name = os.path.basename(record.get("path") or "?")
        log(f"    {at:7.1f} s  {record.get('decided_by'):5}  {record.get('category')}/{name}{reason}")
    log(f"  decided by the model:        {result['by_model']} of {result['count']}")
    log(f"  first decided by the model:  {minutes(result['first_by_model'])}")
    log(f"  first filed:                 {minutes(result['first_filed'])}")
    log(f"  total:                       {minutes(result['total'])}")
    log(f"  files per minute:            {result['count'] / result['total'] * 60:.2f}")
    log(f"  llama-server peak memory:    {result['peak_rss_mib']:.0f} MiB (VmHWM)")
    elapsed = result["drop_seconds"]
    log(
        f"  llama-server CPU time:       {result['server_cpu']:.0f} s in {elapsed:.0f} s "
        f"({result['server_cpu'] / elapsed:.2f} CPU; model loaded in {result['load_seconds']:.0f} s before)"
    )
    if result["periods"]:
        log(f"  cgroup periods throttled:    {result['periods'][1]} of {result['periods'][0]}")
    if result["server_starts"] != 1:
        log(f"  llama-server was started {result['server_starts']} times")


def interrupted(*_):
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--llama-server", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--quota", type=float, default=0.2)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--slots", default="", help="comma-separated values of ZENFOLD_INFERENCE_SLOTS")
    parser.add_argument("--threads", type=int, default=0, help="LLAMA_ARG_THREADS; 0 leaves llama-server's choice")
    parser.add_argument("--deadline-minutes", type=float, default=240)
    parser.add_argument("--out", required=True, help="folder for the hosts' logs")
    options = parser.parse_args()
    for path in (options.cli, options.llama_server, options.model):
        if not os.path.exists(path):
            raise BenchError(f"missing: {path}")
    slot_values = [int(s) for s in options.slots.split(",") if s.strip()] or [None]
    if options.files < 1 or options.quota <= 0:
        raise BenchError("FILES must be at least 1 and QUOTA above 0")
    os.makedirs(options.out, exist_ok=True)

    cgroup = CpuCgroup(options.quota)
    # Ctrl-C and a plain kill end the runs through the same clean-up as an error.
    signal.signal(signal.SIGTERM, interrupted)
    try:
        log(f"slow machine benchmark: llama-server in {cgroup.describe()}")
        log(f"  model {options.model} ({os.path.getsize(options.model) / 2**30:.2f} GiB)")
        threads = options.threads or "llama-server's default"
        log(f"  {options.files} files, slots {options.slots or 'product default'}, threads {threads}")
        log(f"  host logs in {options.out}")
        alone = run(options, cgroup, 1, slot_values[0], "one file alone", options.out)
        report(alone)
        results = []
        for slots in slot_values:
            label = f"{options.files} files at once" + ("" if slots is None else f", slots {slots}")
            result = run(options, cgroup, options.files, slots, label, options.out)
            report(result)
            results.append(result)
    finally:
        cgroup.remove()

    alone_by_model = "by the model" if alone["by_model"] == 1 else "NOT by the model"
    log(f"=== goals (quota {options.quota:g} CPU; one file alone: {alone['total']:.1f} s, {alone_by_model})")
    missed = alone["by_model"] != 1
    for result in results:
        reference = alone["total"]
        goals = [
            (
                f"{result['by_model']} of {result['count']} by the model",
                result["by_model"] == result["count"],
            ),
            (
                f"first decided {minutes(result['first_by_model']).strip()} <= 1.3 x alone ({1.3 * reference:.1f} s)",
                result["first_by_model"] is not None and result["first_by_model"] <= 1.3 * reference,
            ),
            (
                f"total {result['total']:.1f} s <= {result['count']} x alone ({result['count'] * reference:.1f} s)",
                result["total"] <= result["count"] * reference,
            ),
        ]
        log(f"  {result['label']}:")
        for text, met in goals:
            log(f"    [{'met' if met else 'MISSED'}] {text}")
            missed = missed or not met
    return 3 if missed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as error:
        print(f"slow_machine_bench: FAILED: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        print("slow_machine_bench: interrupted; cleaned up", file=sys.stderr)
        sys.exit(130)
