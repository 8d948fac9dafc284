/* Move-only holders for descriptors, streams, pipes and heap blocks, so that
 * every return path closes what it opened. Each holder keeps errno across its
 * own close, so a caller can still report the error that made it return. */
#ifndef UPDATE_RAII_H
#define UPDATE_RAII_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

class UPDATE_FdHolder
{
  public:
    UPDATE_FdHolder() = default;
    explicit UPDATE_FdHolder(int iFd) : m_iFd(iFd) {}
    UPDATE_FdHolder(UPDATE_FdHolder &&stOther) noexcept : m_iFd(stOther.Release()) {}
    UPDATE_FdHolder &operator=(UPDATE_FdHolder &&stOther) noexcept
    {
        if (this != &stOther)
        {
            Reset(stOther.Release());
        }
        return *this;
    }
    UPDATE_FdHolder(const UPDATE_FdHolder &) = delete;
    UPDATE_FdHolder &operator=(const UPDATE_FdHolder &) = delete;
    ~UPDATE_FdHolder()
    {
        Reset(-1);
    }

    int Get() const
    {
        return m_iFd;
    }
    bool IsOpen() const
    {
        return m_iFd >= 0;
    }
    int Release()
    {
        int iFd = m_iFd;
        m_iFd = -1;
        return iFd;
    }
    /* Closes the held descriptor now; returns close()'s result. */
    int Close()
    {
        int iRet = 0;
        if (m_iFd >= 0)
        {
            iRet = close(m_iFd);
            m_iFd = -1;
        }
        return iRet;
    }
    void Reset(int iFd)
    {
        int iSavedErrno = errno;
        (void)Close();
        m_iFd = iFd;
        errno = iSavedErrno;
    }

  private:
    int m_iFd = -1;
};

/* A stream of the C library, closed with its close function: a FILE with
 * fclose, a pipe with pclose (a directory stream with closedir works too). */
template <typename T, int (*pfnClose)(T *)> class UPDATE_StreamHolder
{
  public:
    UPDATE_StreamHolder() = default;
    explicit UPDATE_StreamHolder(T *pStream) : m_pStream(pStream) {}
    UPDATE_StreamHolder(UPDATE_StreamHolder &&stOther) noexcept : m_pStream(stOther.Release()) {}
    UPDATE_StreamHolder &operator=(UPDATE_StreamHolder &&stOther) noexcept
    {
        if (this != &stOther)
        {
            Reset(stOther.Release());
        }
        return *this;
    }
    UPDATE_StreamHolder(const UPDATE_StreamHolder &) = delete;
    UPDATE_StreamHolder &operator=(const UPDATE_StreamHolder &) = delete;
    ~UPDATE_StreamHolder()
    {
        Reset(nullptr);
    }

    T *Get() const
    {
        return m_pStream;
    }
    bool IsOpen() const
    {
        return m_pStream != nullptr;
    }
    T *Release()
    {
        T *pStream = m_pStream;
        m_pStream = nullptr;
        return pStream;
    }
    /* Closes the held stream now; returns the close function's result. */
    int Close()
    {
        int iRet = 0;
        if (m_pStream != nullptr)
        {
            iRet = pfnClose(m_pStream);
            m_pStream = nullptr;
        }
        return iRet;
    }
    void Reset(T *pStream)
    {
        int iSavedErrno = errno;
        (void)Close();
        m_pStream = pStream;
        errno = iSavedErrno;
    }

  private:
    T *m_pStream = nullptr;
};

using UPDATE_FileHolder = UPDATE_StreamHolder<FILE, fclose>;
using UPDATE_PipeHolder = UPDATE_StreamHolder<FILE, pclose>;

/* A block from malloc or calloc, released with free. */
template <typename T> class UPDATE_HeapHolder
{
  public:
    UPDATE_HeapHolder() = default;
    explicit UPDATE_HeapHolder(T *pData) : m_pData(pData) {}
    UPDATE_HeapHolder(UPDATE_HeapHolder &&stOther) noexcept : m_pData(stOther.Release()) {}
    UPDATE_HeapHolder &operator=(UPDATE_HeapHolder &&stOther) noexcept
    {
        if (this != &stOther)
        {
            Reset(stOther.Release());
        }
        return *this;
    }
    UPDATE_HeapHolder(const UPDATE_HeapHolder &) = delete;
    UPDATE_HeapHolder &operator=(const UPDATE_HeapHolder &) = delete;
    ~UPDATE_HeapHolder()
    {
        Reset(nullptr);
    }

    T *Get() const
    {
        return m_pData;
    }
    bool IsSet() const
    {
        return m_pData != nullptr;
    }
    T *Release()
    {
        T *pData = m_pData;
        m_pData = nullptr;
        return pData;
    }
    void Reset(T *pData)
    {
        int iSavedErrno = errno;
        std::free(m_pData);
        m_pData = pData;
        errno = iSavedErrno;
    }

  private:
    T *m_pData = nullptr;
};

/* Zero-filled array of ulCount elements, or an empty holder (errno set) when
 * the allocation fails or its size would overflow. */
template <typename T> inline UPDATE_HeapHolder<T> UPDATE_CallocArray(std::size_t ulCount)
{
    return UPDATE_HeapHolder<T>(static_cast<T *>(std::calloc(ulCount, sizeof(T))));
}

#endif
