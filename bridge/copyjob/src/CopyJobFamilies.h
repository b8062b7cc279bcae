// The copy-job classes of the machine families: their default blocks, stitch values and covers
// form.
#pragma once

#include "CopyJob.h"

class CCopyJobQuarn : public CCopyJob {
 public:
  void SendJobDefaults() override;
  void SendDocDefaults() override;
  Bstr GetSingleStitch() override;
  Bstr GetDualStitch() override;
};

// Quarn's defaults with the separate covers form.
class CCopyJobSolvik : public CCopyJobQuarn {
 public:
  Bstr ParseCovers(const Bstr& request, const Bstr& type) override;
};

class CCopyJobYarro : public CCopyJob {
 public:
  void SendJobDefaults() override;
  void SendDocDefaults() override;
  Bstr GetSingleStitch() override;
  Bstr GetDualStitch() override;
};

class CCopyJobTalmo : public CCopyJob {
 public:
  void SendJobDefaults() override;
  void SendDocDefaults() override;
  Bstr GetSingleStitch() override;
  Bstr GetDualStitch() override;
};

class CCopyJobPradow : public CCopyJobTalmo {
 public:
  void SendJobDefaults() override;
  Bstr ParseCovers(const Bstr& request, const Bstr& type) override;
};

class CCopyJobOstel : public CCopyJobPradow {};
class CCopyJobHembry : public CCopyJobPradow {};
class CCopyJobCivra : public CCopyJobPradow {};

// The separate covers form, shared by the families that read it.
Bstr ParseSeparateCovers(CCopyJob& job, const Bstr& request, const Bstr& type);
