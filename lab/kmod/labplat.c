// SPDX-License-Identifier: GPL-2.0
/*
 * Board platform of the device lab: the /proc entries a recorder's firmware
 * offers (board type, boot loader revision, non-volatile store, reset request)
 * and the board's MTD partitions cut out of the simulated chip at /dev/mtd0.
 *
 * The lab driver fills the entries through /proc/lab/ before a scenario and
 * reads back what the scenario wrote to the reset request.
 */
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/sched/signal.h>
#include <linux/fs_struct.h>
#include <linux/path.h>
#include <linux/wait.h>

#define LAB_TEXT_MAX 4096

static char *absent = "";
module_param(absent, charp, 0444);
MODULE_PARM_DESC(absent,
		 "Comma-separated device entries not to create: board_type,uboot_rev,nvram,rmc");

static bool nor;
module_param(nor, bool, 0444);
MODULE_PARM_DESC(nor, "Make the RAM chip at mtd0 behave as NOR flash");

/* Fault injection on the NOR chip, in nandsim's terms, "block:count,...". */
static char *nor_weakblocks = "";
module_param(nor_weakblocks, charp, 0444);
MODULE_PARM_DESC(nor_weakblocks, "Erase blocks whose erase fails after count erases");
static char *nor_weakpages = "";
module_param(nor_weakpages, charp, 0444);
MODULE_PARM_DESC(nor_weakpages, "Erase blocks whose programming fails after count writes");
static char *nor_gravepages = "";
module_param(nor_gravepages, charp, 0444);
MODULE_PARM_DESC(nor_gravepages, "Erase blocks whose reads fail after count reads");

struct lab_text {
	const char *name;
	char buf[LAB_TEXT_MAX];
	size_t len;
};

enum { LAB_BOARD_TYPE, LAB_UBOOT_REV, LAB_NVRAM, LAB_RMC, LAB_TEXT_NUM };

static struct lab_text lab_texts[LAB_TEXT_NUM] = {
	[LAB_BOARD_TYPE] = {.name = "board_type"},
	[LAB_UBOOT_REV] = {.name = "uboot_rev"},
	[LAB_NVRAM] = {.name = "nvram"},
	[LAB_RMC] = {.name = "rmc"},
};

static DEFINE_MUTEX(lab_lock);
static struct proc_dir_entry *lab_dir;
static struct proc_dir_entry *rmc_dir;
static struct proc_dir_entry *dev_entries[LAB_RMC];

static bool lab_is_absent(const char *name)
{
	size_t n = strlen(name);
	const char *p = absent;

	while (p && *p) {
		const char *end = strchrnul(p, ',');

		if ((size_t)(end - p) == n && !strncmp(p, name, n))
			return true;
		p = *end ? end + 1 : end;
	}
	return false;
}

static int lab_text_show(struct seq_file *m, void *v)
{
	struct lab_text *t = m->private;

	mutex_lock(&lab_lock);
	seq_write(m, t->buf, t->len);
	mutex_unlock(&lab_lock);
	return 0;
}

static int lab_text_open(struct inode *inode, struct file *file)
{
	struct lab_text *t = pde_data(inode);

	/* A control entry opened for writing starts the text afresh. */
	if ((file->f_mode & FMODE_WRITE) && t != &lab_texts[LAB_RMC]) {
		mutex_lock(&lab_lock);
		t->len = 0;
		mutex_unlock(&lab_lock);
	}
	return single_open(file, lab_text_show, t);
}

static ssize_t lab_text_append(struct lab_text *t, const char __user *ubuf, size_t count)
{
	size_t room;

	mutex_lock(&lab_lock);
	room = LAB_TEXT_MAX - t->len;
	if (count > room) {
		mutex_unlock(&lab_lock);
		return -ENOSPC;
	}
	if (copy_from_user(t->buf + t->len, ubuf, count)) {
		mutex_unlock(&lab_lock);
		return -EFAULT;
	}
	t->len += count;
	mutex_unlock(&lab_lock);
	return count;
}

static ssize_t lab_text_write(struct file *file, const char __user *ubuf, size_t count,
			      loff_t *ppos)
{
	struct lab_text *t = ((struct seq_file *)file->private_data)->private;

	return lab_text_append(t, ubuf, count);
}

static const struct proc_ops lab_ro_ops = {
	.proc_open = lab_text_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static const struct proc_ops lab_rw_ops = {
	.proc_open = lab_text_open,
	.proc_read = seq_read,
	.proc_write = lab_text_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/* /proc/lab/rmc: reading shows the recorded reset requests, any write forgets them. */
static ssize_t lab_rmc_ctl_write(struct file *file, const char __user *ubuf, size_t count,
				 loff_t *ppos)
{
	mutex_lock(&lab_lock);
	lab_texts[LAB_RMC].len = 0;
	mutex_unlock(&lab_lock);
	return count;
}

static const struct proc_ops lab_rmc_ctl_ops = {
	.proc_open = lab_text_open,
	.proc_read = seq_read,
	.proc_write = lab_rmc_ctl_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/*
 * /proc/lab/mtdparts: each written line "name offset size" adds a partition
 * of /dev/mtd0 at that byte offset; partitions may overlap, as the board's
 * whole-chip device overlaps all of them.
 */
static ssize_t lab_mtdparts_write(struct file *file, const char __user *ubuf, size_t count,
				  loff_t *ppos)
{
	char line[128];
	char name[64];
	unsigned long long offset, size;
	struct mtd_info *chip;
	int ret;

	if (count >= sizeof(line))
		return -EINVAL;
	if (copy_from_user(line, ubuf, count))
		return -EFAULT;
	line[count] = '\0';
	if (sscanf(line, "%63s %llu %llu", name, &offset, &size) != 3)
		return -EINVAL;

	chip = get_mtd_device(NULL, 0);
	if (IS_ERR(chip))
		return PTR_ERR(chip);
	ret = mtd_add_partition(chip, name, offset, size);
	put_mtd_device(chip);
	return ret ? ret : count;
}

static const struct proc_ops lab_mtdparts_ops = {
	.proc_write = lab_mtdparts_write,
};

/*
 * NOR behaviour for the RAM-backed chip: programming only clears bits, and the
 * chip takes lock and unlock requests, which are counted in /proc/lab/locks.
 */
static unsigned int nor_locks, nor_unlocks;

#define NOR_FAULT_MAX 16

struct nor_fault {
	unsigned int block;
	unsigned int max;
	unsigned int done;
};

struct nor_fault_set {
	struct nor_fault entry[NOR_FAULT_MAX];
	int num;
};

static struct nor_fault_set nor_erase_faults, nor_write_faults, nor_read_faults;
static int (*ram_erase)(struct mtd_info *mtd, struct erase_info *instr);
static int (*ram_read)(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u_char *buf);

static int nor_parse_faults(const char *list, struct nor_fault_set *set)
{
	const char *p = list;

	while (p && *p) {
		struct nor_fault *f;

		if (set->num == NOR_FAULT_MAX)
			return -E2BIG;
		f = &set->entry[set->num];
		f->done = 0;
		if (sscanf(p, "%u:%u", &f->block, &f->max) != 2)
			return -EINVAL;
		set->num++;
		p = strchr(p, ',');
		if (p)
			p++;
	}
	return 0;
}

/* True when an operation on the blocks of [ofs, ofs + len) is to fail now. */
static bool nor_fault_hits(struct mtd_info *mtd, struct nor_fault_set *set, loff_t ofs,
			   uint64_t len)
{
	unsigned int first = (unsigned int)(ofs >> mtd->erasesize_shift);
	unsigned int last = (unsigned int)((ofs + (len ? len : 1) - 1) >> mtd->erasesize_shift);
	bool hit = false;
	int i;

	mutex_lock(&lab_lock);
	for (i = 0; i < set->num; i++) {
		struct nor_fault *f = &set->entry[i];

		if (f->block < first || f->block > last)
			continue;
		if (f->done >= f->max)
			hit = true;
		else
			f->done++;
	}
	mutex_unlock(&lab_lock);
	return hit;
}

static int nor_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	if (nor_fault_hits(mtd, &nor_erase_faults, instr->addr, instr->len)) {
		instr->fail_addr = instr->addr;
		return -EIO;
	}
	return ram_erase(mtd, instr);
}

static int nor_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u_char *buf)
{
	if (nor_fault_hits(mtd, &nor_read_faults, from, len))
		return -EIO;
	return ram_read(mtd, from, len, retlen, buf);
}

static int nor_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u_char *buf)
{
	u_char *mem = (u_char *)mtd->priv + to;
	size_t i;

	if (nor_fault_hits(mtd, &nor_write_faults, to, len))
		return -EIO;
	for (i = 0; i < len; i++)
		mem[i] &= buf[i];
	*retlen = len;
	return 0;
}

static int nor_lock(struct mtd_info *mtd, loff_t ofs, uint64_t len)
{
	mutex_lock(&lab_lock);
	nor_locks++;
	mutex_unlock(&lab_lock);
	return 0;
}

static int nor_unlock(struct mtd_info *mtd, loff_t ofs, uint64_t len)
{
	mutex_lock(&lab_lock);
	nor_unlocks++;
	mutex_unlock(&lab_lock);
	return 0;
}

static int lab_locks_show(struct seq_file *m, void *v)
{
	mutex_lock(&lab_lock);
	seq_printf(m, "lock %u\nunlock %u\n", nor_locks, nor_unlocks);
	mutex_unlock(&lab_lock);
	return 0;
}

static int lab_locks_open(struct inode *inode, struct file *file)
{
	return single_open(file, lab_locks_show, NULL);
}

static const struct proc_ops lab_locks_ops = {
	.proc_open = lab_locks_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/*
 * /proc/lab/badblock_query: "unsupported" makes the bad-block query of every
 * partition fail with EOPNOTSUPP, as a driver without bad-block support does,
 * "error" makes it fail with EIO, "ok" gives the chip's own answers back. The
 * lab driver arms it after the partitions exist and are filled. Reading it
 * shows the number of queries since it was armed.
 */
enum { LAB_BBQ_OK, LAB_BBQ_UNSUPPORTED, LAB_BBQ_ERROR };
static int lab_bbq_mode = LAB_BBQ_OK;
static atomic_t lab_bbq_count = ATOMIC_INIT(0);
static int (*chip_block_isbad)(struct mtd_info *mtd, loff_t ofs);

static int lab_block_isbad(struct mtd_info *mtd, loff_t ofs)
{
	atomic_inc(&lab_bbq_count);
	switch (READ_ONCE(lab_bbq_mode)) {
	case LAB_BBQ_UNSUPPORTED:
		return -EOPNOTSUPP;
	case LAB_BBQ_ERROR:
		return -EIO;
	}
	return chip_block_isbad ? chip_block_isbad(mtd, ofs) : 0;
}

static ssize_t lab_bbq_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	char word[16];
	struct mtd_info *chip, *master;
	int mode;

	if (count >= sizeof(word))
		return -EINVAL;
	if (copy_from_user(word, ubuf, count))
		return -EFAULT;
	word[count] = '\0';
	strim(word);
	if (!strcmp(word, "ok"))
		mode = LAB_BBQ_OK;
	else if (!strcmp(word, "unsupported"))
		mode = LAB_BBQ_UNSUPPORTED;
	else if (!strcmp(word, "error"))
		mode = LAB_BBQ_ERROR;
	else
		return -EINVAL;

	chip = get_mtd_device(NULL, 0);
	if (IS_ERR(chip))
		return PTR_ERR(chip);
	/* Partitions ask the chip itself (nandsim's mtd0 is a partition too). */
	master = mtd_get_master(chip);
	mutex_lock(&lab_lock);
	if (master->_block_isbad != lab_block_isbad) {
		chip_block_isbad = master->_block_isbad;
		master->_block_isbad = lab_block_isbad;
	}
	WRITE_ONCE(lab_bbq_mode, mode);
	atomic_set(&lab_bbq_count, 0);
	mutex_unlock(&lab_lock);
	put_mtd_device(chip);
	return count;
}

static int lab_bbq_show(struct seq_file *m, void *v)
{
	seq_printf(m, "queries %d\n", atomic_read(&lab_bbq_count));
	return 0;
}

static int lab_bbq_open(struct inode *inode, struct file *file)
{
	return single_open(file, lab_bbq_show, NULL);
}

static const struct proc_ops lab_bbq_ops = {
	.proc_open = lab_bbq_open,
	.proc_read = seq_read,
	.proc_write = lab_bbq_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/*
 * Power cut: /proc/lab/powercut takes "mtdN erase COUNT" (the COUNT-th erase
 * request that touches partition N), "mtdN write COUNT" (the COUNT-th write
 * request) or "mtdN at OFFSET" (the write request that would program byte
 * OFFSET of the partition: what lies before OFFSET, in whole pages, is
 * written, the rest is not). The request that hits the cut does not reach
 * the chip, and from then on every erase, write, read and bad-block mark of
 * the whole chip fails with EIO. The process that made the request and every
 * process that shares its root (the scenario's device) get SIGKILL at once;
 * /proc/lab/powercut_wait, which blocks until the cut, lets the lab driver
 * kill what a kernel thread's request would leave running. "off" brings
 * the power back: the chip works again and nothing is armed. Reading
 * /proc/lab/powercut shows the state and the counts.
 */
enum { CUT_OFF, CUT_ARMED, CUT_DOWN };
enum { CUT_ERASE, CUT_WRITE, CUT_AT };
enum { CUT_OP_ERASE, CUT_OP_WRITE, CUT_OP_READ, CUT_OP_MARK, CUT_OP_NUM };

static const char *const cut_mode_names[] = {"erase", "write", "at"};

struct lab_cut {
	int state;
	int mode;
	unsigned int part;
	u64 start, size;	     /* the partition in the chip */
	u64 target;		     /* COUNT, or OFFSET inside the partition */
	unsigned int erases, writes; /* requests on the partition while armed */
	u64 fired_at;		     /* offset inside the partition of the request cut */
	unsigned int refused[CUT_OP_NUM];
	unsigned int killed;
};

static struct lab_cut lab_cut;

/*
 * While the cut is armed every erase and write request of the chip is
 * recorded, with its time and the program that made it, for a map of the
 * requests of a whole update (/proc/lab/powercut_trace, from the last arm).
 */
#define CUT_TRACE_MAX 16384

struct cut_trace {
	char op;
	u64 ofs, len;
	u64 ns;
	char comm[TASK_COMM_LEN];
};

static struct cut_trace cut_traces[CUT_TRACE_MAX];
static unsigned int cut_trace_num, cut_trace_lost;
static DECLARE_WAIT_QUEUE_HEAD(cut_wait);
static struct mtd_info *cut_master;
static int (*cut_erase)(struct mtd_info *mtd, struct erase_info *instr);
static int (*cut_write)(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen,
			const u_char *buf);
static int (*cut_read)(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u_char *buf);
static int (*cut_write_oob)(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops);
static int (*cut_read_oob)(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops);
static int (*cut_point)(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, void **virt,
			resource_size_t *phys);
static int (*cut_markbad)(struct mtd_info *mtd, loff_t ofs);

static bool cut_same_root(struct task_struct *p, const struct path *root)
{
	bool same = false;

	task_lock(p);
	if (p->fs) {
		spin_lock(&p->fs->lock);
		same = p->fs->root.mnt == root->mnt && p->fs->root.dentry == root->dentry;
		spin_unlock(&p->fs->lock);
	}
	task_unlock(p);
	return same;
}

/*
 * SIGKILL to the current task and every task of its root, unless that root
 * is init's (the lab driver itself) or the request came from a kernel thread.
 */
static void cut_kill(void)
{
	struct task_struct *init, *p;
	struct path root;
	unsigned int n = 0;

	if ((current->flags & PF_KTHREAD) || !current->fs)
		return;
	get_fs_root(current->fs, &root);
	rcu_read_lock();
	init = pid_task(find_vpid(1), PIDTYPE_PID);
	if (init && !cut_same_root(init, &root)) {
		for_each_process(p)
		{
			if ((p->flags & PF_KTHREAD) || !cut_same_root(p, &root))
				continue;
			send_sig(SIGKILL, p, 1);
			n++;
		}
	}
	rcu_read_unlock();
	path_put(&root);
	mutex_lock(&lab_lock);
	lab_cut.killed += n;
	mutex_unlock(&lab_lock);
}

/*
 * Whether a request of op on [ofs, ofs + len) of the chip may go on: 0 when
 * it may, -EIO when it is refused. *keep is set to the bytes of a write that
 * still reach the chip before the cut (only for the request that fires the
 * cut in "at" mode), and *fired tells that this request fired it.
 */
static int cut_check(int op, loff_t ofs, u64 len, u64 *keep, bool *fired)
{
	struct lab_cut *c = &lab_cut;
	u64 end = ofs + (len ? len : 1);

	*keep = 0;
	*fired = false;
	mutex_lock(&lab_lock);
	if (c->state == CUT_DOWN) {
		c->refused[op]++;
		mutex_unlock(&lab_lock);
		return -EIO;
	}
	if (c->state != CUT_ARMED || (op != CUT_OP_ERASE && op != CUT_OP_WRITE)) {
		mutex_unlock(&lab_lock);
		return 0;
	}
	if (cut_trace_num < CUT_TRACE_MAX) {
		struct cut_trace *t = &cut_traces[cut_trace_num++];

		t->op = op == CUT_OP_ERASE ? 'E' : 'W';
		t->ofs = ofs;
		t->len = len;
		t->ns = ktime_get_ns();
		get_task_comm(t->comm, current);
	} else {
		cut_trace_lost++;
	}
	if (end <= c->start || ofs >= c->start + c->size) {
		mutex_unlock(&lab_lock);
		return 0;
	}
	if (op == CUT_OP_ERASE) {
		c->erases++;
		*fired = c->mode == CUT_ERASE && c->erases == c->target;
	} else {
		u64 pos = c->start + c->target;

		c->writes++;
		if (c->mode == CUT_WRITE) {
			*fired = c->writes == c->target;
		} else if (c->mode == CUT_AT && end > pos) {
			*fired = true;
			if (pos > ofs)
				*keep = round_down(pos - ofs, cut_master->writesize);
		}
	}
	if (*fired) {
		c->state = CUT_DOWN;
		c->fired_at = ofs > c->start ? ofs - c->start : 0;
		c->fired_at += *keep;
	}
	mutex_unlock(&lab_lock);
	if (!*fired)
		return 0;
	wake_up_all(&cut_wait);
	return -EIO;
}

static int cut_op_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	u64 keep;
	bool fired;

	if (cut_check(CUT_OP_ERASE, instr->addr, instr->len, &keep, &fired)) {
		instr->fail_addr = instr->addr;
		if (fired)
			cut_kill();
		return -EIO;
	}
	return cut_erase(mtd, instr);
}

static int cut_op_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen,
			const u_char *buf)
{
	u64 keep;
	bool fired;

	if (!cut_check(CUT_OP_WRITE, to, len, &keep, &fired))
		return cut_write(mtd, to, len, retlen, buf);
	*retlen = 0;
	if (keep)
		cut_write(mtd, to, keep, retlen, buf);
	if (fired)
		cut_kill();
	return -EIO;
}

static int cut_op_write_oob(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops)
{
	u64 keep;
	bool fired;
	size_t len = ops->datbuf ? ops->len : ops->ooblen;

	if (!cut_check(CUT_OP_WRITE, to, len, &keep, &fired))
		return cut_write_oob(mtd, to, ops);
	ops->retlen = 0;
	ops->oobretlen = 0;
	/* Pages before the cut reach the chip, without their spare area. */
	if (keep && ops->datbuf) {
		struct mtd_oob_ops part = *ops;

		part.len = keep;
		part.ooblen = 0;
		part.oobbuf = NULL;
		cut_write_oob(mtd, to, &part);
		ops->retlen = part.retlen;
	}
	if (fired)
		cut_kill();
	return -EIO;
}

static int cut_op_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u_char *buf)
{
	u64 keep;
	bool fired;

	if (cut_check(CUT_OP_READ, from, len, &keep, &fired)) {
		*retlen = 0;
		return -EIO;
	}
	return cut_read(mtd, from, len, retlen, buf);
}

static int cut_op_read_oob(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops)
{
	u64 keep;
	bool fired;

	if (cut_check(CUT_OP_READ, from, ops->datbuf ? ops->len : ops->ooblen, &keep, &fired)) {
		ops->retlen = 0;
		ops->oobretlen = 0;
		return -EIO;
	}
	return cut_read_oob(mtd, from, ops);
}

static int cut_op_point(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, void **virt,
			resource_size_t *phys)
{
	u64 keep;
	bool fired;

	if (cut_check(CUT_OP_READ, from, len, &keep, &fired))
		return -EIO;
	return cut_point(mtd, from, len, retlen, virt, phys);
}

static int cut_op_markbad(struct mtd_info *mtd, loff_t ofs)
{
	u64 keep;
	bool fired;

	if (cut_check(CUT_OP_MARK, ofs, 1, &keep, &fired))
		return -EIO;
	return cut_markbad(mtd, ofs);
}

/* Puts the cut's requests in front of the chip's own, once. */
static void cut_hook(struct mtd_info *master)
{
	if (cut_master)
		return;
	cut_master = master;
	cut_erase = master->_erase;
	master->_erase = cut_op_erase;
	if (master->_write) {
		cut_write = master->_write;
		master->_write = cut_op_write;
	}
	if (master->_read) {
		cut_read = master->_read;
		master->_read = cut_op_read;
	}
	if (master->_write_oob) {
		cut_write_oob = master->_write_oob;
		master->_write_oob = cut_op_write_oob;
	}
	if (master->_read_oob) {
		cut_read_oob = master->_read_oob;
		master->_read_oob = cut_op_read_oob;
	}
	if (master->_point) {
		cut_point = master->_point;
		master->_point = cut_op_point;
	}
	if (master->_block_markbad) {
		cut_markbad = master->_block_markbad;
		master->_block_markbad = cut_op_markbad;
	}
}

/* Gives the chip its own requests back, when it is still the one hooked. */
static void cut_unhook(void)
{
	struct mtd_info *chip;

	if (!cut_master)
		return;
	chip = get_mtd_device(NULL, 0);
	if (!IS_ERR(chip)) {
		struct mtd_info *master = mtd_get_master(chip);

		if (master == cut_master) {
			master->_erase = cut_erase;
			if (cut_write)
				master->_write = cut_write;
			if (cut_read)
				master->_read = cut_read;
			if (cut_write_oob)
				master->_write_oob = cut_write_oob;
			if (cut_read_oob)
				master->_read_oob = cut_read_oob;
			if (cut_point)
				master->_point = cut_point;
			if (cut_markbad)
				master->_block_markbad = cut_markbad;
		}
		put_mtd_device(chip);
	}
	cut_master = NULL;
}

static ssize_t lab_cut_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	char line[64], mode[8];
	unsigned int part;
	unsigned long long target;
	struct mtd_info *mtd;
	struct lab_cut c = {};
	int i;

	if (count >= sizeof(line))
		return -EINVAL;
	if (copy_from_user(line, ubuf, count))
		return -EFAULT;
	line[count] = '\0';
	strim(line);
	if (!strcmp(line, "off")) {
		mutex_lock(&lab_lock);
		memset(&lab_cut, 0, sizeof(lab_cut));
		mutex_unlock(&lab_lock);
		wake_up_all(&cut_wait);
		return count;
	}
	if (sscanf(line, "mtd%u %7s %lli", &part, mode, &target) != 3 || !part)
		return -EINVAL;
	c.mode = -1;
	for (i = 0; i < ARRAY_SIZE(cut_mode_names); i++)
		if (!strcmp(mode, cut_mode_names[i]))
			c.mode = i;
	if (c.mode < 0 || (c.mode != CUT_AT && !target))
		return -EINVAL;

	mtd = get_mtd_device(NULL, part);
	if (IS_ERR(mtd))
		return PTR_ERR(mtd);
	if (c.mode == CUT_AT && target >= mtd->size) {
		put_mtd_device(mtd);
		return -EINVAL;
	}
	c.state = CUT_ARMED;
	c.part = part;
	c.start = mtd_get_master_ofs(mtd, 0);
	c.size = mtd->size;
	c.target = target;
	mutex_lock(&lab_lock);
	cut_hook(mtd_get_master(mtd));
	lab_cut = c;
	cut_trace_num = 0;
	cut_trace_lost = 0;
	mutex_unlock(&lab_lock);
	put_mtd_device(mtd);
	return count;
}

static int lab_cut_show(struct seq_file *m, void *v)
{
	static const char *const states[] = {"off", "armed", "cut"};
	struct lab_cut *c = &lab_cut;

	mutex_lock(&lab_lock);
	seq_printf(m, "state %s\n", states[c->state]);
	if (c->part)
		seq_printf(m, "target mtd%u %s %llu\nerases %u\nwrites %u\n", c->part,
			   cut_mode_names[c->mode], c->target, c->erases, c->writes);
	if (c->state == CUT_DOWN)
		seq_printf(m, "cut at %llu\nkilled %u\n", c->fired_at, c->killed);
	seq_printf(m, "refused erase %u write %u read %u markbad %u\n", c->refused[CUT_OP_ERASE],
		   c->refused[CUT_OP_WRITE], c->refused[CUT_OP_READ], c->refused[CUT_OP_MARK]);
	mutex_unlock(&lab_lock);
	return 0;
}

static int lab_cut_open(struct inode *inode, struct file *file)
{
	return single_open(file, lab_cut_show, NULL);
}

static const struct proc_ops lab_cut_ops = {
	.proc_open = lab_cut_open,
	.proc_read = seq_read,
	.proc_write = lab_cut_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/* One line per request: "E|W offset length nanoseconds program", offsets in the chip. */
static int lab_trace_show(struct seq_file *m, void *v)
{
	unsigned int i;

	mutex_lock(&lab_lock);
	for (i = 0; i < cut_trace_num; i++) {
		struct cut_trace *t = &cut_traces[i];

		seq_printf(m, "%c %llu %llu %llu %s\n", t->op, t->ofs, t->len, t->ns, t->comm);
	}
	if (cut_trace_lost)
		seq_printf(m, "lost %u\n", cut_trace_lost);
	mutex_unlock(&lab_lock);
	return 0;
}

static int lab_trace_open(struct inode *inode, struct file *file)
{
	return single_open_size(file, lab_trace_show, NULL, 64 * (CUT_TRACE_MAX + 1));
}

static const struct proc_ops lab_trace_ops = {
	.proc_open = lab_trace_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/*
 * /proc/lab/powercut_wait: a read returns "cut\n" once the power is cut, or
 * "off\n" once nothing is armed (at once when nothing is).
 */
static ssize_t lab_cut_wait_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
	const char *text;
	int ret;

	if (*ppos)
		return 0;
	ret = wait_event_interruptible(cut_wait, READ_ONCE(lab_cut.state) != CUT_ARMED);
	if (ret)
		return ret;
	text = READ_ONCE(lab_cut.state) == CUT_DOWN ? "cut\n" : "off\n";
	if (count > 4)
		count = 4;
	if (copy_to_user(ubuf, text, count))
		return -EFAULT;
	*ppos += count;
	return count;
}

static const struct proc_ops lab_cut_wait_ops = {
	.proc_read = lab_cut_wait_read,
};

/* Called before any partition exists, so that the partitions inherit it. */
static int lab_make_nor(void)
{
	struct mtd_info *chip = get_mtd_device(NULL, 0);

	if (IS_ERR(chip))
		return PTR_ERR(chip);
	if (chip->type != MTD_RAM || chip->parent || !chip->erasesize_shift ||
	    nor_parse_faults(nor_weakblocks, &nor_erase_faults) ||
	    nor_parse_faults(nor_weakpages, &nor_write_faults) ||
	    nor_parse_faults(nor_gravepages, &nor_read_faults)) {
		put_mtd_device(chip);
		return -EINVAL;
	}
	chip->type = MTD_NORFLASH;
	chip->flags = MTD_CAP_NORFLASH;
	ram_erase = chip->_erase;
	ram_read = chip->_read;
	chip->_erase = nor_erase;
	chip->_read = nor_read;
	chip->_write = nor_write;
	chip->_lock = nor_lock;
	chip->_unlock = nor_unlock;
	put_mtd_device(chip);
	return 0;
}

static int __init labplat_init(void)
{
	int i;

	if (nor) {
		int ret = lab_make_nor();

		if (ret)
			return ret;
	}

	lab_dir = proc_mkdir("lab", NULL);
	if (!lab_dir)
		return -ENOMEM;
	for (i = 0; i < LAB_RMC; i++)
		proc_create_data(lab_texts[i].name, 0600, lab_dir, &lab_rw_ops, &lab_texts[i]);
	proc_create_data("rmc", 0600, lab_dir, &lab_rmc_ctl_ops, &lab_texts[LAB_RMC]);
	proc_create("mtdparts", 0200, lab_dir, &lab_mtdparts_ops);
	proc_create("locks", 0400, lab_dir, &lab_locks_ops);
	proc_create("badblock_query", 0600, lab_dir, &lab_bbq_ops);
	proc_create("powercut", 0600, lab_dir, &lab_cut_ops);
	proc_create("powercut_wait", 0400, lab_dir, &lab_cut_wait_ops);
	proc_create("powercut_trace", 0400, lab_dir, &lab_trace_ops);

	for (i = 0; i < LAB_RMC; i++)
		if (!lab_is_absent(lab_texts[i].name))
			dev_entries[i] = proc_create_data(lab_texts[i].name, 0444, NULL,
							  &lab_ro_ops, &lab_texts[i]);
	if (!lab_is_absent("rmc")) {
		rmc_dir = proc_mkdir("rmc", NULL);
		if (rmc_dir)
			proc_create_data("test", 0644, rmc_dir, &lab_rw_ops, &lab_texts[LAB_RMC]);
	}
	return 0;
}

static void __exit labplat_exit(void)
{
	int i;

	for (i = 0; i < LAB_RMC; i++)
		proc_remove(dev_entries[i]);
	proc_remove(rmc_dir);
	proc_remove(lab_dir);
	cut_unhook();
}

module_init(labplat_init);
module_exit(labplat_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Device lab board platform: /proc entries and MTD partitions");
