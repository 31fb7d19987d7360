// task_scheduler.js: TaskScheduler, a dated list of one-shot and periodic tasks, and TaskAgenda,
// the task lists of one owner ordered by their next date. A TaskScheduler does not run by
// itself: its owner thread calls runTaskList(now) in its loop, and every due task is handed to
// a pool thread (ThreadPool, scripts/libs/core/thread.js) or run on the calling thread.
// Logging goes through the trace functions of scripts/libs/utils.js.
//
// Terms: a record is *handed off* once its state left READY for START; the *scanner* is the
// thread inside runTaskList.
// Invariants:
//  1. taskListMutex guards taskList; a record's stateMutex guards its state, date and thread.
//     The scanner holds taskListMutex for the whole scan except while it starts a task, so an
//     action may add or remove tasks of the same list. It takes a record's stateMutex only when
//     the record is due or finished (the bench/task_bench.js figure for 10,000 pending tasks).
//  2. A record is handed off only from READY with date <= now, and a record in START is always
//     on its way to runTask: when the hand-off to a pool thread fails the scanner puts it back
//     to READY under the same stateMutex hold, and it is tried again at the next scan.
//  3. Whatever the action does (throw included), runTask leaves the record READY (periodic) or
//     STOP (one-shot), and releases the record's lock when it took it.
//  4. A record in STOP is removed by the next scan; removal always takes the record itself out
//     of the list, found by identity, never whatever happens to sit at a remembered index. A
//     record removed by removeTask or clear is marked `removed`: when it was already handed to
//     a thread (waiting for its lock, say) its action does not run; a run already going on
//     finishes.
//  5. nextDate is never later than the first time a scan could have work: a scan that saw no
//     change made meanwhile sets it from its records (READY: date; START or RUNNING: date +
//     maxTime, or never; STOP: at once), every change of a record outside the scan (addTask,
//     the end of runTask) goes through changedAt, which lowers it and makes the running scan's
//     result void. So runTaskList returns at once before nextDate. Code that edits a record's
//     date or state directly calls wake().
//  6. Whenever changedAt lowers nextDate (addTask, the end of runTask, wake(), on any thread,
//     during a scan too), the owner hook onEarlier (when set) is called with the new nextDate;
//     it never throws into the scheduler (a throw is logged and dropped, so the locks held
//     around changedAt stay balanced). The end of a scan sets nextDate without the hook: the
//     owner that called runTaskList reads nextDate afterwards.
//
// States: READY -> START (runTaskList: due, checker agrees; back to READY when no thread could
// be had) -> RUNNING (runTask) -> READY (periodic) or STOP (one-shot) -> removed (runTaskList).
// RUNNING -> READY also when maxTime expired (runTaskList; the hung run is left to itself).
//
// TaskAgenda (below) is the other half for an owner of many lists (the acquisition loop): its
// lists ordered by nextDate, so that the owner scans only those that may have work and knows
// how long it may wait.
include("scripts/libs/utils.js");
include("scripts/libs/core/thread.js");

function TaskScheduler() {
  this.taskList = [];
  this.taskListMutex = new Mutex();
  this.nextDate = 0;      // no scan before this time has anything to do (invariant 5)
  this.changed = false;   // a record changed while a scan ran
  this.onEarlier = null;  // owner hook (date): changedAt lowered nextDate to date (invariant 6)
}

TaskScheduler.READY = 1;
TaskScheduler.START = 2;
TaskScheduler.RUNNING = 3;
TaskScheduler.STOP = 4;

// How far a task whose checker refused is postponed, in milliseconds.
TaskScheduler.prototype.checkerDelay = 5000;

// logSafely(fn, args...): calls the trace function fn (debug, error or log of utils.js) and
// never throws: a broken logger must not leave the scheduler's locks held.
TaskScheduler.logSafely = function (fn) {
  try {
    fn.apply(null, Array.prototype.slice.call(arguments, 1));
  } catch (e) {
    // the line is lost
  }
};

TaskScheduler.error = function (msg) {
  TaskScheduler.logSafely.apply(null, [error, "TaskScheduler"].concat(Array.prototype.slice.call(arguments, 0)));
};

// Appends a task built from `d` (taskID, name, scope, delay, maxTime, interval, action,
// actionName, args, checker, noThread, lock) and returns its record, or false when the list
// lock could not be taken.
TaskScheduler.prototype.addTask = function (d) {
  var args = d.args === undefined ? [] : Object.prototype.toString.call(d.args) == "[object Array]" ? d.args : [d.args];
  d.args = args;
  var task = {
    taskID: d.taskID,
    name: d.name,
    scope: d.scope,
    date: Clock.now() + (Number(d.delay) || 0),
    maxTime: d.maxTime,
    interval: d.interval,
    state: TaskScheduler.READY,
    stateMutex: new Mutex(),
    thread: null,
    action: d.action,
    actionName: d.actionName,
    args: args,
    checker: d.checker,
    noThread: d.noThread,
    lock: d.lock
  };
  var self = this;
  return withLock(this.taskListMutex, ["TaskScheduler", "Unable to get mutex on taskList to push task '{0}'", d.name],
                  function () {
                    self.taskList.push(task);
                    self.changedAt(task.date);
                    return task;
                  }, false);
};

// Invariant 5: a record outside the scan may need the scanner from `date` on.
TaskScheduler.prototype.changedAt = function (date) {
  this.changed = true;
  if (date >= this.nextDate) return;
  this.nextDate = date;
  if (this.onEarlier) {
    try {
      this.onEarlier(date);  // invariant 6
    } catch (e) {
      TaskScheduler.error("The owner hook of a task list failed: {0}", describeError(e));
    }
  }
};

// The next scan looks at every record.
TaskScheduler.prototype.wake = function () {
  this.changedAt(0);
};

// Removes every record whose name or taskID is `nameOrID`; a running instance finishes.
TaskScheduler.prototype.removeTask = function (nameOrID) {
  if (nameOrID === undefined || nameOrID === null) return;  // would match every unnamed task
  var self = this;
  withLock(this.taskListMutex, ["TaskScheduler", "Unable to get mutex on taskList to remove task '{0}'", nameOrID],
           function () {
             var list = self.taskList;
             for (var i = list.length - 1; i >= 0; i--) {
               if (list[i].name === nameOrID || list[i].taskID === nameOrID) {
                 list[i].removed = true;
                 list.splice(i, 1);
               }
             }
           });
};

// Removes every record (invariant 4: none of them starts its action afterwards).
TaskScheduler.prototype.clear = function () {
  var self = this;
  return withLock(this.taskListMutex, ["TaskScheduler", "Unable to get mutex on taskList to clear it"], function () {
    for (var i = 0; i < self.taskList.length; i++) self.taskList[i].removed = true;
    self.taskList = [];
    return true;
  }, false);
};

// Runs one record on the calling thread (a pool thread, or the scanner for noThread tasks);
// `thread` is the pool Thread when there is one.
TaskScheduler.prototype.runTask = function (task, thread) {
  var S_ = TaskScheduler;
  if (task.lock && !task.lock.lock()) {
    S_.error("Unable to lock task.lock mutex to run task: '{0}'", task.name);
    // Invariant 2: never leave the record started for ever.
    if (task.stateMutex.lock()) {
      task.thread = null;
      task.state = S_.READY;
      this.changedAt(task.date);
      task.stateMutex.unlock();
    }
    return;
  }
  try {
    if (thread) S_.logSafely(debug, "TaskScheduler", "Run task: '{0}' on thread[{1}] / #{2}", task.name, thread.id, thread.threadID);
    else S_.logSafely(debug, "TaskScheduler", "Run task: '{0}'", task.name);

    var fn, runnable = false;
    if (task.stateMutex.lock()) {
      task.startDate = Clock.now();
      if (task.interval) task.date = task.startDate + task.interval;
      fn = task.action || (task.scope ? task.scope[task.actionName] : undefined);
      task.lastExecution = task.startDate;
      task.state = S_.RUNNING;
      task.stateMutex.unlock();
      runnable = !task.removed;  // invariant 4
    } else {
      S_.error("Unable to lock task.stateMutex/1 on task: '{0}'", task.name);
    }

    if (runnable) {
      try {
        fn.apply(task.scope, task.args);
      } catch (e) {
        S_.error("Error on task: {0}\n{1}", task.name, describeError(e));
        S_.logSafely(log, {module: "TaskScheduler", level: 2, log: "/Log/Task/Error",
                       msg: S("Error on task: {0}", task.name),
                       exception: e});
      }
    }

    if (task.stateMutex.lock()) {
      task.thread = null;
      task.state = task.interval ? S_.READY : S_.STOP;
      this.changedAt(task.state == S_.STOP ? 0 : task.date);
      task.stateMutex.unlock();
    } else {
      S_.error("Unable to lock task.stateMutex/2 on task: '{0}'", task.name);
    }
  } finally {
    if (task.lock) task.lock.unlock();
  }
};

// Starts every due task, in list order. Called by the owner's loop with the current time.
TaskScheduler.prototype.runTaskList = function (now) {
  var S_ = TaskScheduler, self = this;
  if (now < this.nextDate) return;  // invariant 5
  if (!this.taskListMutex.lock()) {
    S_.error("Unable to get mutex '{0}' on taskList to execute tasks", this.taskListMutex.handle);
    return;
  }
  this.changed = false;
  var next = Infinity, i = 0;
  while (i < this.taskList.length) {
    var task = this.taskList[i];
    // A record that is not due and not finished needs nothing from this scan. Script code runs
    // one thread at a time, so these two reads see a consistent record without its lock; a
    // change made just after them is seen by the next scan, as it would be with the lock.
    if (task.date > now && task.state != S_.STOP) {
      next = Math.min(next, S_.wakeDate(task));
      i++;
      continue;
    }
    if (!task.stateMutex.lock()) {
      // Waiting without limit fails only when this thread already holds the lock: retrying the
      // same record could never succeed, so it waits for the next scan.
      S_.error("Unable to lock task.stateMutex/3 on task: '{0}'", task.name);
      next = 0;
      i++;
      continue;
    }
    var moved = false;  // the list lock was released: the record may sit elsewhere now
    if (task.date <= now && task.state == S_.READY) {
      var refused = false;
      if (task.checker) {
        try {
          refused = task.checker(task) === false;
        } catch (e) {
          S_.error("Error on task: '{0}' checker failed: {1}", task.name, describeError(e));
          refused = true;
        }
      }
      if (refused) {
        task.date = now + this.checkerDelay;
      } else {
        task.state = S_.START;
        this.taskListMutex.unlock();
        moved = true;
        if (task.noThread) {
          task.stateMutex.unlock();
          this.runTask(task, null);
          if (!task.stateMutex.lock()) {
            S_.error("Unable to lock task.stateMutex/3 on task: '{0}'", task.name);
            if (!this.relockList()) return;
            i = this.nextIndex(task, i);
            continue;
          }
        } else {
          // The record travels as the job's argument: the scan's own variable has moved on to
          // other records by the time the pool thread starts.
          var thread = ThreadPool.run(function (record) {
            self.runTask(record, this);
          }, task);
          if (thread) {
            task.thread = thread;
          } else {
            // Invariant 2: no thread, no start; the next scan tries again.
            task.state = S_.READY;
            S_.error("Error on task: '{0}' unable to retrieve thread", task.name);
          }
        }
        if (!this.relockList()) {
          task.stateMutex.unlock();
          return;
        }
      }
    } else if (task.date <= now && task.state == S_.RUNNING && task.maxTime && task.date + task.maxTime <= now) {
      task.state = S_.READY;
      S_.error("Error on task: '{0}' exceed maxTime and has been restarted", task.name);
      S_.logSafely(log, {module: "TaskScheduler", level: 2, log: "/Log/Task/Error",
                     msg: "Error on task: '" + task.name + "' exceed maxTime and has been restarted"});
    }
    if (task.state == S_.STOP) {
      // Invariant 4; the scan goes on with the record that took its place.
      var at = moved ? this.indexOf(task, i) : i;
      if (at >= 0) {
        this.taskList.splice(at, 1);
        i = at;
      }
    } else {
      next = Math.min(next, S_.wakeDate(task));
      i = moved ? this.nextIndex(task, i) : i + 1;
    }
    task.stateMutex.unlock();
  }
  this.nextDate = this.changed ? 0 : next;
  this.taskListMutex.unlock();
};

// When a record next needs the scanner, as far as the record itself tells (invariant 5).
TaskScheduler.wakeDate = function (task) {
  switch (task.state) {
    case TaskScheduler.READY:
      return task.date;
    case TaskScheduler.STOP:
      return 0;
    default:
      return task.maxTime ? task.date + task.maxTime : Infinity;
  }
};

// Takes the list lock again after a start; false (logged) when it cannot be had.
TaskScheduler.prototype.relockList = function () {
  if (this.taskListMutex.lock()) return true;
  TaskScheduler.error("Unable to get mutex '{0}' on taskList to execute tasks", this.taskListMutex.handle);
  return false;
};

// Where the scan goes on after `task`, which sat at `i` before the list lock was released:
// just after the record's present place, or at `i` when another thread removed it meanwhile.
TaskScheduler.prototype.nextIndex = function (task, i) {
  var at = this.indexOf(task, i);
  return at >= 0 ? at + 1 : i;
};

// The present index of `task`, which sat at `i`; -1 when it is no longer listed. Usually
// nothing moved, so the remembered place is tried first.
TaskScheduler.prototype.indexOf = function (task, i) {
  return this.taskList[i] === task ? i : this.taskList.indexOf(task);
};

// ---- TaskAgenda -------------------------------------------------------------------------------
// The task lists of one owner ordered by nextDate, as a binary min-heap, for an owner thread
// that scans only the lists that may have work (takeDue), files each back after its scan (file)
// and waits until nextDate() or until its bell rings. Each list added gets the owner hook of
// TaskScheduler invariant 6, which moves the list up when its nextDate falls, and rings the bell
// (a Queue; a full bell drops the ring, one pending is enough) when the new date falls before
// the owner's planned wake (`planned`, set by the owner). Script code runs one thread at a time
// and nothing here blocks, so the hook of any thread and the owner see the heap consistent.
// Invariants:
//  1. A list is *filed* (in the heap, at entry.slot) or *taken* (slot -1: handed out by takeDue
//     and not yet filed back), from add until remove; heap[i].slot == i for every filed entry.
//  2. A filed list's date is never later than its nextDate: it is filed at nextDate, the hook
//     lowers it with nextDate, and nextDate rises only at the end of a scan, which starts only
//     once nextDate <= now, that is once the list is due here too.
//  3. A list whose nextDate falls to d before `planned` rings the bell, whether filed or taken.
function TaskAgenda(bell) {
  this.heap = [];          // entries {list, owner, date, slot}, ordered by date
  this.bell = bell || null;
  this.planned = -Infinity;  // when the owner means to look next; -Infinity: no ring wanted
}

// A date as a heap key: a NaN date makes runTaskList scan at every call, so it is due at once.
TaskAgenda.key = function (date) {
  return date >= -Infinity ? date : -Infinity;
};

// Files `list` at its nextDate with `owner` (any value the owner wants back) and sets its hook;
// a list already held is left as it is.
TaskAgenda.prototype.add = function (list, owner) {
  if (this.holds(list)) return;
  if (list.agendaEntry) list.agendaEntry.agenda.remove(list);
  var self = this, entry = {agenda: this, list: list, owner: owner, date: 0, slot: -1};
  list.agendaEntry = entry;
  list.onEarlier = function (date) { self.lowered(list, date); };
  this.file(list);
  this.ringBefore(entry.date);  // invariant 3
};

TaskAgenda.prototype.holds = function (list) {
  return !!list.agendaEntry && list.agendaEntry.agenda === this;
};

// The owner given to add.
TaskAgenda.prototype.ownerOf = function (list) {
  return this.holds(list) ? list.agendaEntry.owner : undefined;
};

// Takes `list` out (filed or taken) and clears its hook.
TaskAgenda.prototype.remove = function (list) {
  if (!this.holds(list)) return;
  var entry = list.agendaEntry;
  if (entry.slot >= 0) this.unfile(entry.slot);
  list.agendaEntry = null;
  list.onEarlier = null;
};

// The earliest date of a filed list; Infinity when none.
TaskAgenda.prototype.nextDate = function () {
  return this.heap.length ? this.heap[0].date : Infinity;
};

TaskAgenda.prototype.size = function () {
  return this.heap.length;
};

// Takes out every filed list whose date is <= now, earliest first; the caller files each back
// (file) or removes it.
TaskAgenda.prototype.takeDue = function (now) {
  var out = [];
  while (this.heap.length && this.heap[0].date <= now) out.push(this.unfile(0).list);
  return out;
};

// Files a taken list back at its present nextDate.
TaskAgenda.prototype.file = function (list) {
  if (!this.holds(list) || list.agendaEntry.slot >= 0) return;
  var entry = list.agendaEntry;
  entry.date = TaskAgenda.key(list.nextDate);
  entry.slot = this.heap.length;
  this.heap.push(entry);
  this.up(entry.slot);
};

// The hook: `list`'s nextDate fell to `date` (invariants 2 and 3).
TaskAgenda.prototype.lowered = function (list, date) {
  if (!this.holds(list)) return;
  var entry = list.agendaEntry;
  date = TaskAgenda.key(date);
  if (entry.slot >= 0) {
    if (!(date < entry.date)) return;  // already filed at least as early
    entry.date = date;
    this.up(entry.slot);
  }
  this.ringBefore(date);
};

// Rings the bell when `date` falls before the owner's planned wake (invariant 3).
TaskAgenda.prototype.ringBefore = function (date) {
  if (date < this.planned && this.bell) this.bell.push(true, 0);
};

// Takes the entry at `slot` out of the heap and returns it (slot -1).
TaskAgenda.prototype.unfile = function (slot) {
  var heap = this.heap, entry = heap[slot], last = heap.pop();
  if (last !== entry) {
    heap[slot] = last;
    last.slot = slot;
    this.down(this.up(slot));
  }
  entry.slot = -1;
  return entry;
};

// Moves the entry at `slot` towards the root while it is earlier than its parent; its new slot.
TaskAgenda.prototype.up = function (slot) {
  var heap = this.heap, entry = heap[slot];
  while (slot > 0) {
    var parent = (slot - 1) >> 1;
    if (!(entry.date < heap[parent].date)) break;
    heap[slot] = heap[parent];
    heap[slot].slot = slot;
    slot = parent;
  }
  heap[slot] = entry;
  entry.slot = slot;
  return slot;
};

// Moves the entry at `slot` towards the leaves while a child is earlier.
TaskAgenda.prototype.down = function (slot) {
  var heap = this.heap, n = heap.length, entry = heap[slot];
  for (;;) {
    var child = 2 * slot + 1;
    if (child >= n) break;
    if (child + 1 < n && heap[child + 1].date < heap[child].date) child++;
    if (!(heap[child].date < entry.date)) break;
    heap[slot] = heap[child];
    heap[slot].slot = slot;
    slot = child;
  }
  heap[slot] = entry;
  entry.slot = slot;
};
