"""The resident memory of a process by object: its mappings (/proc/PID/smaps) grouped by what
they hold, the agent's library by part through pagemap and kpagecount. webrun.py bench reports
it for the serving processes."""
import os

PAGE = os.sysconf("SC_PAGE_SIZE")
# A non-main malloc arena is a heap of this size, aligned to it (64-bit glibc).
ARENA_HEAP = 64 << 20


def elf_sections(path):
    """[(name, address, size)] of the allocated sections of an ELF file (64-bit, little-endian)."""
    import struct
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            return []
        shoff, = struct.unpack_from("<Q", header, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", header, 0x3A)
        f.seek(shoff)
        table = f.read(shentsize * shnum)
        rows = [struct.unpack_from("<IIQQQQ", table, i * shentsize) for i in range(shnum)]
        f.seek(rows[shstrndx][4])
        names = f.read(rows[shstrndx][5])
    SHF_ALLOC = 2
    found = []
    for name_at, _, flags, address, _, size in rows:
        if flags & SHF_ALLOC and size:
            found.append((names[name_at:names.index(b"\0", name_at)].decode(), address, size))
    return found


def elf_end(path):
    """The end of the highest loaded segment (its .bss included) relative to the load base."""
    import struct
    try:
        with open(path, "rb") as f:
            header = f.read(64)
            if header[:4] != b"\x7fELF" or header[4] != 2:
                return 0
            phoff, = struct.unpack_from("<Q", header, 0x20)
            phentsize, phnum = struct.unpack_from("<HH", header, 0x36)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return 0
    PT_LOAD = 1
    ends = [struct.unpack_from("<IIQQQQQ", table, i * phentsize) for i in range(phnum)]
    return max((vaddr + memsz for kind, _, _, vaddr, _, _, memsz in ends if kind == PT_LOAD),
               default=0)


def library_part(section):
    """The group a section of the library counts in."""
    if section.startswith((".text", ".init", ".fini", ".plt")) and not section.endswith("_array"):
        return "text"
    if section in (".eh_frame", ".eh_frame_hdr", ".gcc_except_table"):
        return "eh_frame"
    if section.startswith(".rodata"):
        return "rodata"
    if section in (".data.rel.ro", ".got", ".got.plt", ".dynamic", ".init_array", ".fini_array",
                   ".tdata", ".tbss"):
        return "relro"
    if section == ".data":
        return "data"
    if section == ".bss":
        return "bss"
    return "dynlink"


def parse_smaps(pid):
    """[(start, end, perms, path, {field: kB})] of a process's mappings."""
    entries = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                entries.append((start, end, head[1], head[5].strip() if len(head) > 5 else "", {}))
            elif head[0].endswith(":") and len(head) >= 2 and head[1].isdigit():
                entries[-1][4][head[0][:-1]] = int(head[1])
    return entries


def thread_stack_pointers(pid):
    """{stack pointer: thread name} of a process's threads that sit in a system call (the agent's
    threads wait in one; a running thread is left out)."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                words = f.read().split()
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except OSError:
            continue
        if len(words) >= 8:
            found[int(words[-2], 16)] = "main" if int(tid) == pid else name
    return found


def page_figures(pid, start, end):
    """[(rss, pss, private, anon)] in KiB for each page of [start, end), from pagemap and
    kpagecount (root only: OSError when the frame numbers are hidden)."""
    import struct
    first, count = start // PAGE, (end - start) // PAGE
    with open("/proc/%d/pagemap" % pid, "rb") as f:
        f.seek(first * 8)
        words = struct.unpack("<%dQ" % count, f.read(count * 8))
    k = PAGE / 1024
    found = []
    with open("/proc/kpagecount", "rb") as counts:
        for word in words:
            if not word >> 63 & 1:
                found.append((0, 0, 0, 0))
                continue
            frame = word & ((1 << 55) - 1)
            if frame == 0:
                raise OSError("pagemap hides the frame numbers")
            counts.seek(frame * 8)
            mapped = max(struct.unpack("<Q", counts.read(8))[0], 1)
            found.append((k, k / mapped, k if mapped == 1 else 0, 0 if word >> 61 & 1 else k))
    return found


def smaps_by_object(pid, library, ranges=None):
    """{object: [rss, pss, private, anonymous] KiB} of one process, its mappings grouped by what
    they hold: the library by part (text, rodata, eh_frame, relro: .data.rel.ro and the GOT, data,
    bss, dynlink: symbols and relocations), every other file by its name (with its .bss where it
    has one), the heap, the thread stacks (stack.<thread>), the malloc arenas of the other
    threads, shared memory (shm) and the rest of the anonymous memory (anon). ranges, when given,
    gets {object: [(start, end)]}: where each object's pages are."""
    library = os.path.realpath(library)
    entries = parse_smaps(pid)
    stacks = thread_stack_pointers(pid)
    sections = elf_sections(library)
    base = next((s for s, _, _, path, _ in entries if path == library), None)
    totals = {}
    bases = {}
    for start, _, _, path, _ in entries:
        if path.startswith("/"):
            bases.setdefault(path, start)
    ends = {}

    def bss_end(path):
        if path not in ends:
            ends[path] = bases[path] + elf_end(path)
        return ends[path]

    def add(name, figures, low, high):
        if ranges is not None:
            ranges.setdefault(name, []).append((low, high))
        total = totals.setdefault(name, [0.0, 0.0, 0.0, 0.0])
        for i, value in enumerate(figures):
            total[i] += value

    previous_file = None
    for index, (start, end, perms, path, fields) in enumerate(entries):
        whole = (fields.get("Rss", 0), fields.get("Pss", 0),
                 fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0),
                 fields.get("Anonymous", 0))
        library_pages = path == library or (not path and previous_file == library
                                            and entries[index - 1][1] == start)
        if library_pages and base is not None:
            try:
                # Each page counts in the first section that holds part of it.
                part_of = {}
                for name, address, size in sections:
                    low, high = max(address + base, start), min(address + base + size, end)
                    for page in range(low // PAGE * PAGE, high, PAGE):
                        part_of.setdefault(page, library_part(name))
                for i, figures in enumerate(page_figures(pid, start, end)):
                    page = start + i * PAGE
                    add("lib." + part_of.get(page, "bss"), figures, page, page + PAGE)
            except OSError:
                add("lib." + ("text" if "x" in perms else "data"), whole, start, end)
        elif path.startswith("/dev/shm/") or path.startswith("/SYSV") or "memfd:" in path:
            add("shm", whole, start, end)
        elif path == "[heap]":
            add("heap", whole, start, end)
        elif path.startswith("["):
            add(path.strip("[]"), whole, start, end)
        elif path:
            add(os.path.basename(path).split(".so")[0] + (".so" if ".so" in path else ""), whole,
                start, end)
        else:
            stack = next((name for sp, name in stacks.items() if start <= sp < end), None)
            arena = start % ARENA_HEAP == 0 or (perms == "---p" and index > 0 and
                                                 entries[index - 1][0] % ARENA_HEAP == 0 and
                                                 entries[index - 1][1] == start and
                                                 end % ARENA_HEAP == 0)
            if stack is not None:
                add("stack." + stack.replace(" ", "_"), whole, start, end)
            elif previous_file and entries[index - 1][1] == start and perms == "rw-p" and \
                    start < bss_end(previous_file):
                # The file's .bss, and whatever anonymous mapping the kernel merged into it.
                name = os.path.basename(previous_file).split(".so")[0] + ".so.bss"
                limit = -(-bss_end(previous_file) // PAGE) * PAGE
                if end <= limit:
                    add(name, whole, start, end)
                else:
                    try:
                        for i, figures in enumerate(page_figures(pid, start, end)):
                            page = start + i * PAGE
                            add(name if page < limit else "anon", figures, page, page + PAGE)
                    except OSError:
                        add(name, whole, start, end)
            elif arena:
                add("malloc_arenas", whole, start, end)
            else:
                add("anon", whole, start, end)
        previous_file = path if path.startswith("/") else None
    return totals


def frames(pid, spans):
    """The page frame numbers of the present pages of [start, end) spans (root only)."""
    import struct
    found = set()
    with open("/proc/%d/pagemap" % pid, "rb") as f:
        for start, end in spans:
            f.seek(start // PAGE * 8)
            data = f.read((end - start) // PAGE * 8)
            # [vsyscall] lies beyond what pagemap tells.
            for word in struct.unpack("<%dQ" % (len(data) // 8), data[:len(data) // 8 * 8]):
                if word >> 63 & 1 and word & ((1 << 55) - 1):
                    found.add(word & ((1 << 55) - 1))
    return found


def sharing(serving, master, library):
    """{object: (KiB also mapped by the master, KiB also mapped by another serving process)},
    the mean over the serving processes: which of each object's pages one more worker shares
    with the process it was forked from, and which with its siblings (root only)."""
    mapped = {}
    for pid in list(serving) + [master]:
        ranges = {}
        try:
            smaps_by_object(pid, library, ranges)
            mapped[pid] = {name: frames(pid, spans) for name, spans in ranges.items()}
        except OSError:
            pass
    every = {pid: set().union(*objects.values()) for pid, objects in mapped.items()}
    k = PAGE / 1024
    mean = {}
    workers = [pid for pid in serving if pid in mapped and pid != master]
    for pid in workers:
        for name, pages in mapped[pid].items():
            with_master = len(pages & every.get(master, set())) * k
            others = set().union(*(every[o] for o in workers if o != pid))
            with_siblings = len(pages & others) * k
            total = mean.setdefault(name, [0.0, 0.0])
            total[0] += with_master / len(workers)
            total[1] += with_siblings / len(workers)
    return mean


def mean_objects(pids, library):
    """smaps_by_object averaged over processes (a process that ended meanwhile left out)."""
    found = []
    for pid in pids:
        try:
            found.append(smaps_by_object(pid, library))
        except (OSError, ValueError, IndexError):
            pass
    mean = {}
    for objects in found:
        for name, figures in objects.items():
            total = mean.setdefault(name, [0.0] * 4)
            for i, value in enumerate(figures):
                total[i] += value / len(found)
    return mean


def dump_smaps(folder, serving, top, label, library=None):
    """Copies of /proc/PID/smaps of the serving processes and of the top process (the gunicorn
    master) into folder, named label-role-pid.smaps; with the library, label-sharing.txt beside
    them: per object the KiB each serving process shares with the master and with its siblings."""
    os.makedirs(folder, exist_ok=True)
    if library is not None and top not in serving:
        try:
            shared = sharing(serving, top, library)
        except OSError:
            shared = {}
        with open(os.path.join(folder, "%s-sharing.txt" % label), "w") as f:
            for name, (with_master, with_siblings) in sorted(shared.items()):
                f.write("%s with_master_kib=%.0f with_siblings_kib=%.0f\n"
                        % (name, with_master, with_siblings))
    for pid in dict.fromkeys(list(serving) + [top]):
        role = "master" if pid == top and pid not in serving else "serving"
        try:
            with open("/proc/%d/smaps" % pid) as f:
                text = f.read()
        except OSError:
            continue
        with open(os.path.join(folder, "%s-%s-%d.smaps" % (label, role, pid)), "w") as f:
            f.write(text)
