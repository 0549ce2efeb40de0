/*
 * Keeps a fixed-size uniform sample of offered strings. peek_slot caches the next draw in
 * next_slot_, admit uses that cached draw or draws afresh and counts the sample, and place stores
 * its text.
 */
#include "data/samples.h"

#include <algorithm>


namespace q {

SampleReservoir::SampleReservoir(std::size_t capacity) : rng_(SAMPLE_SEED), capacity_(std::max<std::size_t>(1, capacity)) {}

std::size_t SampleReservoir::draw_slot() {
  if (kept_.size() < capacity_) return kept_.size();
  // Once the reservoir is full, sample seen_+1 takes a slot with chance capacity/(seen_+1); with
  // capacity 10, the 1000th sample is kept with chance 10/1000.
  const uint64_t j = rng_.below(seen_ + 1);
  return j < capacity_ ? static_cast<std::size_t>(j) : kNoSlot;
}

std::optional<std::size_t> SampleReservoir::peek_slot() {
  if (!drawn_) {
    next_slot_ = draw_slot();
    drawn_ = true;
  }
  return next_slot_ == kNoSlot ? std::nullopt : std::optional<std::size_t>(next_slot_);
}

std::optional<std::size_t> SampleReservoir::admit() {
  std::size_t slot;
  if (drawn_) {
    slot = next_slot_;
    drawn_ = false;
  } else {
    slot = draw_slot();
  }
  ++seen_;
  return slot == kNoSlot ? std::nullopt : std::optional<std::size_t>(slot);
}

void SampleReservoir::place(std::size_t slot, std::string sample) {
  // While the reservoir is filling, admit hands out slot kept_.size(), so those samples append.
  if (slot == kept_.size()) {
    kept_.push_back(std::move(sample));
  } else {
    kept_[slot] = std::move(sample);
  }
}

void SampleReservoir::offer(std::string sample) {
  if (const auto slot = admit()) place(*slot, std::move(sample));
}

}  // namespace q
