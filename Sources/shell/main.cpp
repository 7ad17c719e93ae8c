#include "base/DeploymentConfig.h"

#include <cstdio>

int main()
{
    std::printf("%s\n", pellomar::DeploymentConfig::fromBuild().homePage().c_str());
    return 0;
}
