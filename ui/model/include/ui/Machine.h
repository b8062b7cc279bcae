// Machine profiles: everything the UI knows per copier family that the copier does not report,
// and the status maps that turn the copier's status codes into texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ui {

class CTolviAppData;
struct CStatusMessage;

// One tray's size limit reported by the copier (Ostel, Hembry, Civra).
struct CMediaSizeRange {
  int crossFeed = 0;
  int feed = 0;
  std::string text;
};

struct CPaperType {
  int code;
  std::string name;
};

// One row of a status map; the map ends at chain -1.
struct CStatusMap {
  int chain, link, extension;
  int textId, altTextId, clearTextId, blockingTextId;
  int flags;
  int tray;
};

// Flag bits of a status map row.
enum : int {
  kStatusBlocksJob = 0x01,
  kStatusBlocksTray = 0x02,
  kStatusConfirmTray = 0x04,
  kStatusNotListed = 0x08,
  kStatusTrayText2116 = 0x10,
  kStatusNoStaples = 0x20,
  kStatusTrayText2117 = 0x40,
  kStatusNotReady = 0x80,  // while listed the copier does not copy at once (it saves power)
};

const CStatusMap* FindStatusMapEntry(const CStatusMap* map, int chain, int link, int extension);

enum class Family { Quarn, Ferlo, Talmo, Drust, Wexal, Pradow, Ostel, Hembry, Civra };

class CMachine {
 public:
  explicit CMachine(CTolviAppData& app) : app_(app) {}
  virtual ~CMachine() = default;

  virtual bool ShouldAnnounceClear(const CStatusMessage& msg) = 0;
  virtual void ProcessStatusCode(const CStatusMap& row, bool set) = 0;
  virtual const CStatusMap* GetStatusMap() = 0;
  virtual int GetModelIndex() = 0;
  virtual int GetBypassTray() = 0;
  virtual bool IsBypassTray(int tray) = 0;
  virtual bool IsMainTray(int tray) = 0;
  virtual int GetMaxFeedSize(int tray, bool forSubmit) = 0;
  virtual int GetMaxCrossFeedSize(int tray, bool forSubmit) = 0;
  virtual int GetMinFeedSize(int tray, bool forSubmit) = 0;
  virtual int GetMinCrossFeedSize(int tray, bool forSubmit) = 0;
  virtual int GetMinDualStapleWidth() = 0;
  virtual bool IsOriginalInputAllowed() { return true; }
  // Whether the copier reads the originals so: an item of the original-input list (0 the feeder,
  // 1 the glass, 2 mixed sizes).
  virtual bool OffersOriginalInput(int item) {
    (void)item;
    return true;
  }
  // The original input the settings start from and go back to: the feeder where the copier reads
  // from it, else the glass.
  int DefaultOriginalInput() { return OffersOriginalInput(0) ? 0 : 1; }
  virtual bool IsPaperTypeAllowed(int tray, int code) = 0;
  virtual const std::vector<CPaperType>& GetPaperTypes() = 0;
  virtual bool ReportsRequiredResources() = 0;
  virtual bool SupportsImagedDividers() = 0;
  virtual bool BypassReportsSize() = 0;
  virtual int GetCustomSizeTray() { return 5; }
  virtual int GetInserterTray() { return 6; }

  virtual Family GetFamily() const = 0;

 protected:
  CTolviAppData& app_;
};

// The profile of the "Brand" letter; an unknown letter gives Quarn.
std::unique_ptr<CMachine> CreateMachine(const std::string& brand, CTolviAppData& app);
const char* FamilyName(Family f);

}  // namespace ui
