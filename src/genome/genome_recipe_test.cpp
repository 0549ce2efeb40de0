/*
 * Checks that a genome file can carry a training recipe beside the genome: genome_from_json still
 * reads such a file, recipe_from_genome_json pulls the recipe back out, and each malformed recipe
 * is refused with an error naming the offending field.
 */
#include "genome/genome_recipe.h"

#include <gtest/gtest.h>

namespace q {
namespace {

TEST(GenomeRecipe, FileCarriesTheRecipeAndGenomeReadersStillReadIt) {
  const Genome g = seed_genome(3, 32, 2, 4, 96, 40);
  const GenomeRecipe r{"adamw", 0.003f, 16, 32};
  const std::string text = genome_file_json(g, r);
  // Without a recipe the file text is exactly the pretty genome JSON.
  EXPECT_EQ(genome_file_json(g, std::nullopt), to_json_pretty(g));
  auto back = genome_from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, g);
  auto recipe = recipe_from_genome_json(text);
  ASSERT_TRUE(recipe) << recipe.error();
  EXPECT_EQ(*recipe, r);
  auto none = recipe_from_genome_json(to_json_pretty(g));
  // A file without a recipe is a success holding an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(GenomeRecipe, ABadRecipeIsRefusedByName) {
  const std::string head = to_json(seed_genome(3, 32, 2, 4, 96, 40));
  // Drops the closing brace of the compact genome JSON and appends a recipe field, so only the
  // recipe differs between rows.
  const auto with = [&](const std::string& recipe) { return head.substr(0, head.size() - 1) + ",\"recipe\":" + recipe + "}"; };
  const std::pair<const char*, const char*> rows[] = {
      {"[]", "`recipe` must be an object"},
      {R"({"optim":"adam","lr":0.1,"batch":4,"seq":8})", "`recipe.optim`"},
      {R"({"optim":"sgd","lr":-1,"batch":4,"seq":8})", "`recipe.lr`"},
      {R"({"optim":"sgd","lr":0.1,"batch":0,"seq":8})", "`recipe.batch`"},
      {R"({"optim":"sgd","lr":0.1,"batch":4,"seq":1})", "`recipe.seq`"},
      {R"({"optim":"sgd","lr":0.1,"batch":4})", "needs optim, lr, batch and seq"},
  };
  for (const auto& [recipe, want] : rows) {
    auto r = recipe_from_genome_json(with(recipe));
    ASSERT_FALSE(r) << recipe;
    EXPECT_NE(r.error().find(want), std::string::npos) << recipe << ": " << r.error();
  }
}

}  // namespace
}  // namespace q
