// The raw values of a recording as HDF5: per run a group "run1", "run2", ...
// with the datasets "values" (rows × channels, float64), "therm" (float64)
// and "blocks" (one record per block: index, first row, rows, first
// thermometer value, thermometer values, seconds since the start, POSIX
// time, words), and the run's settings and rates as attributes; its outcome
// and end time are added when the run ends. Every dataset and attribute of
// a run is created before its values, then the file is written in
// single-writer/multiple-reader mode and flushed per block, so a reader
// (h5py with swmr=True) sees every flushed block while the run goes on and
// after the writer was killed. No Qt.
#pragma once

#include "OVIX27_Recorder.h"

#include <memory>
#include <string>

namespace ovix {

// True for a raw file name that asks for HDF5: ".h5" or ".hdf5".
bool IsHdf5Name(const std::string &path);

// The maker for ovix::Recorder::Files::rawMaker.
std::unique_ptr<RawValueFile> MakeHdf5RawFile(int fd, const std::string &path, std::string *error);

}  // namespace ovix
