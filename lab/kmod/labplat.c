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
}

module_init(labplat_init);
module_exit(labplat_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Device lab board platform: /proc entries and MTD partitions");
