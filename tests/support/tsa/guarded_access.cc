// Accesses to lock-guarded fields, compiled (not run) by clang with
// -Wthread-safety -Werror. Without a case macro every access holds the lock it
// needs and the file compiles; each case macro adds one access that breaks the
// rules, and the build of that case must fail with the analysis' message.
#include "ov_lock.h"
#include "ov_tpool.h"
#include "ov_tpool_int.h"  // white-box: reads the pool's fields

namespace {

struct Shared {
    ov_rwlock_t lk;
    int value GUARDED_BY(lk) = 0;
};

ov_u32 queued_locked(ov_tpool_t *tp)
{
    ov::LockGuard g(&tp->tp_lock);
    return tp->tp_qlen;
}

int read_shared(Shared *s)
{
    ov::ReadGuard g(&s->lk);
    return s->value;
}

void write_excl(Shared *s)
{
    ov::WriteGuard g(&s->lk);
    s->value++;
}

void wait_done(ov_job_notify_t *jn)
{
    ov_lock(&jn->jn_lock);
    while (!jn->jn_done)
        ov_cv_wait(&jn->jn_cv, &jn->jn_lock);
    ov_unlock(&jn->jn_lock);
}

#ifdef HV_TSA_UNLOCKED_READ
// A pool's queue length read without the pool lock.
ov_u32 queued_unlocked(ov_tpool_t *tp) { return tp->tp_qlen; }
#endif

#ifdef HV_TSA_SHARED_WRITE
// A write under a shared hold.
void write_shared(Shared *s)
{
    ov::ReadGuard g(&s->lk);
    s->value = 1;
}
#endif

#ifdef HV_TSA_AFTER_UNLOCK
// A read after the guard let the lock go early.
ov_u32 read_after_unlock(ov_tpool_t *tp)
{
    ov::LockGuard g(&tp->tp_lock);
    g.unlock();
    return tp->tp_cur_count;
}
#endif

#ifdef HV_TSA_WAIT_UNLOCKED
// A condition wait without the mutex it needs.
void wait_unlocked(ov_job_notify_t *jn) { ov_cv_wait(&jn->jn_cv, &jn->jn_lock); }
#endif

#ifdef HV_TSA_LEAKED_HOLD
// A function that returns with a lock still held.
void leak(Shared *s) { ov_rwlock_excl(&s->lk); }
#endif

}  // namespace

// Keeps the functions above referenced.
void hv_tsa_use(ov_tpool_t *tp, Shared *s, ov_job_notify_t *jn);
void hv_tsa_use(ov_tpool_t *tp, Shared *s, ov_job_notify_t *jn)
{
    (void)queued_locked(tp);
    (void)read_shared(s);
    write_excl(s);
    wait_done(jn);
#ifdef HV_TSA_UNLOCKED_READ
    (void)queued_unlocked(tp);
#endif
#ifdef HV_TSA_SHARED_WRITE
    write_shared(s);
#endif
#ifdef HV_TSA_AFTER_UNLOCK
    (void)read_after_unlock(tp);
#endif
#ifdef HV_TSA_WAIT_UNLOCKED
    wait_unlocked(jn);
#endif
#ifdef HV_TSA_LEAKED_HOLD
    leak(s);
#endif
}
