/* Shared by the benchmarks: console output as usual, and the real time per
 * iteration of each run, for the ratios they print. */
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class BenchRatioReporter : public benchmark::ConsoleReporter
{
  public:
    BenchRatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &astRuns) override
    {
        ConsoleReporter::ReportRuns(astRuns);
        for (const Run &stRun : astRuns)
        {
            m_mapTimes[stRun.benchmark_name()] = stRun.GetAdjustedRealTime();
        }
    }
    double TimeOf(const char *pszName) const
    {
        auto it = m_mapTimes.find(pszName);
        return it == m_mapTimes.end() ? 0.0 : it->second;
    }

  private:
    std::map<std::string, double> m_mapTimes;
};
