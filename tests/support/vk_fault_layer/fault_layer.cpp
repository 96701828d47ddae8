// A Vulkan layer that makes a working device fail on demand, so that the supervisor's handling of a lost or
// exhausted graphics device can be tested against the real inference server on a machine whose only Vulkan
// device is a software one.
//
//   ZENFOLD_VK_FAULT=device-lost     after ZENFOLD_VK_FAULT_AFTER successful queue submissions on a device, every
//                                    later submission fails with VK_ERROR_DEVICE_LOST, and so does every wait on
//                                    that device's work, as a real lost device reports it.
//   ZENFOLD_VK_FAULT=out-of-memory   after ZENFOLD_VK_FAULT_AFTER successful vkAllocateMemory calls on a device,
//                                    every later one fails with VK_ERROR_OUT_OF_DEVICE_MEMORY.
//   unset or empty                   every call passes through untouched.
//
// ZENFOLD_VK_FAULT_AFTER defaults to 0. Both are read when a device is created, and each device counts for itself,
// since a lost device is a state of one device. The layer never looks at the device's type: a software device
// fails exactly as a discrete one would.

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#define ZENFOLD_LAYER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum class Fault
{
    none,
    device_lost,
    out_of_memory
};

struct FaultConfig
{
    Fault fault = Fault::none;
    std::uint64_t after = 0;
};

// A misspelt setting must not silently run a test without its fault: the layer says so on stderr and injects
// nothing, which the test then notices as the failure that never came.
FaultConfig read_fault_config()
{
    FaultConfig config;
    const char* fault = std::getenv("ZENFOLD_VK_FAULT");
    if (fault == nullptr || *fault == '\0') {
        return config;
    }
    const std::string_view name(fault);
    if (name == "device-lost") {
        config.fault = Fault::device_lost;
    } else if (name == "out-of-memory") {
        config.fault = Fault::out_of_memory;
    } else {
        std::fprintf(stderr, "VK_LAYER_ZENFOLD_fault: unknown ZENFOLD_VK_FAULT=%s, injecting nothing\n", fault);
        return config;
    }
    if (const char* after = std::getenv("ZENFOLD_VK_FAULT_AFTER"); after != nullptr && *after != '\0') {
        errno = 0;
        const unsigned long long value = std::strtoull(after, nullptr, 10);
        if (std::strspn(after, "0123456789") != std::strlen(after) || errno == ERANGE) {
            std::fprintf(stderr, "VK_LAYER_ZENFOLD_fault: bad ZENFOLD_VK_FAULT_AFTER=%s, injecting nothing\n", after);
            return FaultConfig{};
        }
        config.after = value;
    }
    return config;
}

// Every dispatchable handle starts with the loader's dispatch table pointer, shared by an instance and its
// physical devices, and by a device and its queues and command buffers: the natural key for the layer's state.
template <typename Handle> void* dispatch_key(Handle handle)
{
    return *reinterpret_cast<void**>(handle);
}

struct InstanceData
{
    VkInstance instance = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr next_get_instance_proc_addr = nullptr;
    PFN_vkDestroyInstance destroy_instance = nullptr;
};

struct DeviceData
{
    VkDevice device = VK_NULL_HANDLE;
    PFN_vkGetDeviceProcAddr next_get_device_proc_addr = nullptr;
    PFN_vkDestroyDevice destroy_device = nullptr;
    PFN_vkDeviceWaitIdle device_wait_idle = nullptr;
    PFN_vkQueueSubmit queue_submit = nullptr;
    PFN_vkQueueSubmit2 queue_submit2 = nullptr;
    PFN_vkQueueSubmit2KHR queue_submit2_khr = nullptr;
    PFN_vkQueueBindSparse queue_bind_sparse = nullptr;
    PFN_vkQueueWaitIdle queue_wait_idle = nullptr;
    PFN_vkWaitForFences wait_for_fences = nullptr;
    PFN_vkGetFenceStatus get_fence_status = nullptr;
    PFN_vkWaitSemaphores wait_semaphores = nullptr;
    PFN_vkWaitSemaphoresKHR wait_semaphores_khr = nullptr;
    PFN_vkGetSemaphoreCounterValue get_semaphore_counter_value = nullptr;
    PFN_vkGetSemaphoreCounterValueKHR get_semaphore_counter_value_khr = nullptr;
    PFN_vkGetQueryPoolResults get_query_pool_results = nullptr;
    PFN_vkAllocateMemory allocate_memory = nullptr;

    FaultConfig config;
    // Held around the count, the driver call and the increment, so that with several submitting threads exactly
    // `after` calls succeed. Only taken while a fault is armed.
    std::mutex fault_mutex;
    std::uint64_t successes = 0;
    std::atomic<bool> lost{false};
};

struct Registry
{
    std::shared_mutex mutex;
    std::unordered_map<void*, std::unique_ptr<InstanceData>> instances;
    std::unordered_map<void*, std::unique_ptr<DeviceData>> devices;
};

// Never destroyed: at exit the layer's own destructors run before those of the libraries that loaded it, and
// those may still destroy their device and instance through the layer.
Registry& registry()
{
    static Registry* const registry = new Registry;
    return *registry;
}

template <typename Handle> InstanceData* instance_data(Handle handle)
{
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    const auto it = r.instances.find(dispatch_key(handle));
    return it == r.instances.end() ? nullptr : it->second.get();
}

template <typename Handle> DeviceData* device_data(Handle handle)
{
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    const auto it = r.devices.find(dispatch_key(handle));
    return it == r.devices.end() ? nullptr : it->second.get();
}

// The loader hands each layer its link to the next one in a chained create-info; the layer moves the link on by
// one before calling down, so the next layer finds its own.
template <typename Info> Info* find_chain_info(const void* p_next, VkStructureType type)
{
    auto* info = static_cast<Info*>(const_cast<void*>(p_next));
    while (info != nullptr && !(info->sType == type && info->function == VK_LAYER_LINK_INFO)) {
        info = static_cast<Info*>(const_cast<void*>(info->pNext));
    }
    return info;
}

// --- instance ---------------------------------------------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL fault_CreateInstance(const VkInstanceCreateInfo* create_info,
                                                    const VkAllocationCallbacks* allocator, VkInstance* instance)
{
    auto* chain =
        find_chain_info<VkLayerInstanceCreateInfo>(create_info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (chain == nullptr || chain->u.pLayerInfo == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkGetInstanceProcAddr next_gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const auto create = reinterpret_cast<PFN_vkCreateInstance>(next_gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    const VkResult result = create(create_info, allocator, instance);
    if (result != VK_SUCCESS) {
        return result;
    }

    auto data = std::make_unique<InstanceData>();
    data->instance = *instance;
    data->next_get_instance_proc_addr = next_gipa;
    data->destroy_instance = reinterpret_cast<PFN_vkDestroyInstance>(next_gipa(*instance, "vkDestroyInstance"));
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.instances[dispatch_key(*instance)] = std::move(data);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fault_DestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator)
{
    if (instance == VK_NULL_HANDLE) {
        return;
    }
    std::unique_ptr<InstanceData> data;
    {
        Registry& r = registry();
        std::unique_lock lock(r.mutex);
        const auto it = r.instances.find(dispatch_key(instance));
        if (it == r.instances.end()) {
            return;
        }
        data = std::move(it->second);
        r.instances.erase(it);
    }
    data->destroy_instance(instance, allocator);
}

// --- device -----------------------------------------------------------------------------------------------------

template <typename Pfn> Pfn device_proc(DeviceData& data, const char* name)
{
    return reinterpret_cast<Pfn>(data.next_get_device_proc_addr(data.device, name));
}

VKAPI_ATTR VkResult VKAPI_CALL fault_CreateDevice(VkPhysicalDevice physical_device,
                                                  const VkDeviceCreateInfo* create_info,
                                                  const VkAllocationCallbacks* allocator, VkDevice* device)
{
    auto* chain =
        find_chain_info<VkLayerDeviceCreateInfo>(create_info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    InstanceData* instance = instance_data(physical_device);
    if (chain == nullptr || chain->u.pLayerInfo == nullptr || instance == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkGetInstanceProcAddr next_gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr next_gdpa = chain->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    const auto create = reinterpret_cast<PFN_vkCreateDevice>(next_gipa(instance->instance, "vkCreateDevice"));
    if (create == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    const VkResult result = create(physical_device, create_info, allocator, device);
    if (result != VK_SUCCESS) {
        return result;
    }

    auto data = std::make_unique<DeviceData>();
    data->device = *device;
    data->next_get_device_proc_addr = next_gdpa;
    data->destroy_device = device_proc<PFN_vkDestroyDevice>(*data, "vkDestroyDevice");
    data->device_wait_idle = device_proc<PFN_vkDeviceWaitIdle>(*data, "vkDeviceWaitIdle");
    data->queue_submit = device_proc<PFN_vkQueueSubmit>(*data, "vkQueueSubmit");
    data->queue_submit2 = device_proc<PFN_vkQueueSubmit2>(*data, "vkQueueSubmit2");
    data->queue_submit2_khr = device_proc<PFN_vkQueueSubmit2KHR>(*data, "vkQueueSubmit2KHR");
    data->queue_bind_sparse = device_proc<PFN_vkQueueBindSparse>(*data, "vkQueueBindSparse");
    data->queue_wait_idle = device_proc<PFN_vkQueueWaitIdle>(*data, "vkQueueWaitIdle");
    data->wait_for_fences = device_proc<PFN_vkWaitForFences>(*data, "vkWaitForFences");
    data->get_fence_status = device_proc<PFN_vkGetFenceStatus>(*data, "vkGetFenceStatus");
    data->wait_semaphores = device_proc<PFN_vkWaitSemaphores>(*data, "vkWaitSemaphores");
    data->wait_semaphores_khr = device_proc<PFN_vkWaitSemaphoresKHR>(*data, "vkWaitSemaphoresKHR");
    data->get_semaphore_counter_value =
        device_proc<PFN_vkGetSemaphoreCounterValue>(*data, "vkGetSemaphoreCounterValue");
    data->get_semaphore_counter_value_khr =
        device_proc<PFN_vkGetSemaphoreCounterValueKHR>(*data, "vkGetSemaphoreCounterValueKHR");
    data->get_query_pool_results = device_proc<PFN_vkGetQueryPoolResults>(*data, "vkGetQueryPoolResults");
    data->allocate_memory = device_proc<PFN_vkAllocateMemory>(*data, "vkAllocateMemory");
    data->config = read_fault_config();

    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.devices[dispatch_key(*device)] = std::move(data);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fault_DestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator)
{
    if (device == VK_NULL_HANDLE) {
        return;
    }
    std::unique_ptr<DeviceData> data;
    {
        Registry& r = registry();
        std::unique_lock lock(r.mutex);
        const auto it = r.devices.find(dispatch_key(device));
        if (it == r.devices.end()) {
            return;
        }
        data = std::move(it->second);
        r.devices.erase(it);
    }
    // Work submitted before the pretended loss really runs on; it must end before the driver frees what it uses.
    if (data->lost.load() && data->device_wait_idle != nullptr) {
        data->device_wait_idle(device);
    }
    data->destroy_device(device, allocator);
}

// --- injected faults --------------------------------------------------------------------------------------------

// Runs one queue submission under the device-lost fault: the first `after` that the driver accepts pass; from the
// next one on the device is lost. The submission that finds the device lost first also waits for the work the
// driver already holds on that queue (which the caller synchronises for this call), so that the application may
// free its resources straight away, as it may after a real loss, without the driver still reading them.
template <typename Submit> VkResult submit_with_fault(DeviceData& data, VkQueue queue, Submit&& submit)
{
    if (data.config.fault != Fault::device_lost) {
        return submit();
    }
    std::lock_guard lock(data.fault_mutex);
    if (data.lost.load()) {
        return VK_ERROR_DEVICE_LOST;
    }
    if (data.successes >= data.config.after) {
        data.lost.store(true);
        if (data.queue_wait_idle != nullptr) {
            data.queue_wait_idle(queue);
        }
        return VK_ERROR_DEVICE_LOST;
    }
    const VkResult result = submit();
    if (result == VK_SUCCESS) {
        ++data.successes;
    } else if (result == VK_ERROR_DEVICE_LOST) {
        data.lost.store(true);
    }
    return result;
}

bool is_lost(const DeviceData& data)
{
    return data.lost.load(std::memory_order_acquire);
}

VKAPI_ATTR VkResult VKAPI_CALL fault_QueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                                 VkFence fence)
{
    DeviceData& data = *device_data(queue);
    return submit_with_fault(data, queue, [&] { return data.queue_submit(queue, count, submits, fence); });
}

VKAPI_ATTR VkResult VKAPI_CALL fault_QueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2* submits,
                                                  VkFence fence)
{
    DeviceData& data = *device_data(queue);
    return submit_with_fault(data, queue, [&] { return data.queue_submit2(queue, count, submits, fence); });
}

VKAPI_ATTR VkResult VKAPI_CALL fault_QueueSubmit2KHR(VkQueue queue, uint32_t count, const VkSubmitInfo2* submits,
                                                     VkFence fence)
{
    DeviceData& data = *device_data(queue);
    return submit_with_fault(data, queue, [&] { return data.queue_submit2_khr(queue, count, submits, fence); });
}

// Sparse binding goes through a queue too: it fails once the device is lost, but does not count as a submission.
VKAPI_ATTR VkResult VKAPI_CALL fault_QueueBindSparse(VkQueue queue, uint32_t count, const VkBindSparseInfo* binds,
                                                     VkFence fence)
{
    DeviceData& data = *device_data(queue);
    if (is_lost(data)) {
        return VK_ERROR_DEVICE_LOST;
    }
    return data.queue_bind_sparse(queue, count, binds, fence);
}

// The idle waits still wait for the work the driver really holds (it always ends, since nothing submitted after
// the loss reached the driver), so that teardown after them is safe.
VKAPI_ATTR VkResult VKAPI_CALL fault_QueueWaitIdle(VkQueue queue)
{
    DeviceData& data = *device_data(queue);
    const VkResult result = data.queue_wait_idle(queue);
    return is_lost(data) ? VK_ERROR_DEVICE_LOST : result;
}

VKAPI_ATTR VkResult VKAPI_CALL fault_DeviceWaitIdle(VkDevice device)
{
    DeviceData& data = *device_data(device);
    const VkResult result = data.device_wait_idle(device);
    return is_lost(data) ? VK_ERROR_DEVICE_LOST : result;
}

// A fence or semaphore that a refused submission was to signal never will be: once the device is lost these
// return at once instead of waiting on the driver.
VKAPI_ATTR VkResult VKAPI_CALL fault_WaitForFences(VkDevice device, uint32_t count, const VkFence* fences,
                                                   VkBool32 wait_all, uint64_t timeout)
{
    DeviceData& data = *device_data(device);
    if (is_lost(data)) {
        return VK_ERROR_DEVICE_LOST;
    }
    return data.wait_for_fences(device, count, fences, wait_all, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL fault_GetFenceStatus(VkDevice device, VkFence fence)
{
    DeviceData& data = *device_data(device);
    if (is_lost(data)) {
        return VK_ERROR_DEVICE_LOST;
    }
    return data.get_fence_status(device, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL fault_WaitSemaphores(VkDevice device, const VkSemaphoreWaitInfo* info, uint64_t timeout)
{
    DeviceData& data = *device_data(device);
    if (is_lost(data)) {
        return VK_ERROR_DEVICE_LOST;
    }
    return data.wait_semaphores(device, info, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL fault_WaitSemaphoresKHR(VkDevice device, const VkSemaphoreWaitInfo* info,
                                                       uint64_t timeout)
{
    DeviceData& data = *device_data(device);
    if (is_lost(data)) {
        return VK_ERROR_DEVICE_LOST;
    }
    return data.wait_semaphores_khr(device, info, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL fault_GetSemaphoreCounterValue(VkDevice device, VkSemaphore semaphore, uint64_t* value)
{
    DeviceData& data = *device_data(device);
    if (is_lost(data)) {
        return VK_ERROR_DEVICE_LOST;
    }
    return data.get_semaphore_counter_value(device, semaphore, value);
}

VKAPI_ATTR VkResult VKAPI_CALL fault_GetSemaphoreCounterValueKHR(VkDevice device, VkSemaphore semaphore,
                                                                 uint64_t* value)
{
    DeviceData& data = *device_data(device);
    if (is_lost(data)) {
        return VK_ERROR_DEVICE_LOST;
    }
    return data.get_semaphore_counter_value_khr(device, semaphore, value);
}

VKAPI_ATTR VkResult VKAPI_CALL fault_GetQueryPoolResults(VkDevice device, VkQueryPool pool, uint32_t first,
                                                         uint32_t count, size_t size, void* results,
                                                         VkDeviceSize stride, VkQueryResultFlags flags)
{
    DeviceData& data = *device_data(device);
    if (is_lost(data)) {
        return VK_ERROR_DEVICE_LOST;
    }
    return data.get_query_pool_results(device, pool, first, count, size, results, stride, flags);
}

VKAPI_ATTR VkResult VKAPI_CALL fault_AllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                                    const VkAllocationCallbacks* allocator, VkDeviceMemory* memory)
{
    DeviceData& data = *device_data(device);
    if (data.config.fault != Fault::out_of_memory) {
        return data.allocate_memory(device, info, allocator, memory);
    }
    std::lock_guard lock(data.fault_mutex);
    if (data.successes >= data.config.after) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const VkResult result = data.allocate_memory(device, info, allocator, memory);
    if (result == VK_SUCCESS) {
        ++data.successes;
    }
    return result;
}

// --- proc addresses ---------------------------------------------------------------------------------------------

struct Intercept
{
    const char* name;
    PFN_vkVoidFunction function;
};

template <typename Function> Intercept intercept(const char* name, Function function)
{
    return {name, reinterpret_cast<PFN_vkVoidFunction>(function)};
}

// Device commands whose behaviour the layer changes. Each is offered only where the next layer offers it, so that
// an application probing for an optional command sees the same answer with the layer as without.
const Intercept device_intercepts[] = {
    intercept("vkDestroyDevice", fault_DestroyDevice),
    intercept("vkQueueSubmit", fault_QueueSubmit),
    intercept("vkQueueSubmit2", fault_QueueSubmit2),
    intercept("vkQueueSubmit2KHR", fault_QueueSubmit2KHR),
    intercept("vkQueueBindSparse", fault_QueueBindSparse),
    intercept("vkQueueWaitIdle", fault_QueueWaitIdle),
    intercept("vkDeviceWaitIdle", fault_DeviceWaitIdle),
    intercept("vkWaitForFences", fault_WaitForFences),
    intercept("vkGetFenceStatus", fault_GetFenceStatus),
    intercept("vkWaitSemaphores", fault_WaitSemaphores),
    intercept("vkWaitSemaphoresKHR", fault_WaitSemaphoresKHR),
    intercept("vkGetSemaphoreCounterValue", fault_GetSemaphoreCounterValue),
    intercept("vkGetSemaphoreCounterValueKHR", fault_GetSemaphoreCounterValueKHR),
    intercept("vkGetQueryPoolResults", fault_GetQueryPoolResults),
    intercept("vkAllocateMemory", fault_AllocateMemory),
};

const Intercept instance_intercepts[] = {
    intercept("vkCreateInstance", fault_CreateInstance),
    intercept("vkDestroyInstance", fault_DestroyInstance),
    intercept("vkCreateDevice", fault_CreateDevice),
};

PFN_vkVoidFunction find_intercept(const auto& table, const char* name)
{
    for (const Intercept& intercept : table) {
        if (std::strcmp(intercept.name, name) == 0) {
            return intercept.function;
        }
    }
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fault_GetDeviceProcAddr(VkDevice device, const char* name);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fault_GetInstanceProcAddr(VkInstance instance, const char* name)
{
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(fault_GetInstanceProcAddr);
    }
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(fault_GetDeviceProcAddr);
    }
    if (std::strcmp(name, "vkCreateInstance") == 0) {
        return find_intercept(instance_intercepts, name);
    }
    if (instance == VK_NULL_HANDLE) {
        return nullptr;
    }
    InstanceData* data = instance_data(instance);
    if (data == nullptr) {
        return nullptr;
    }
    const PFN_vkVoidFunction next = data->next_get_instance_proc_addr(instance, name);
    if (PFN_vkVoidFunction own = find_intercept(instance_intercepts, name)) {
        return own;
    }
    if (PFN_vkVoidFunction own = find_intercept(device_intercepts, name); own != nullptr && next != nullptr) {
        return own;
    }
    return next;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fault_GetDeviceProcAddr(VkDevice device, const char* name)
{
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(fault_GetDeviceProcAddr);
    }
    if (device == VK_NULL_HANDLE) {
        return nullptr;
    }
    DeviceData* data = device_data(device);
    if (data == nullptr) {
        return nullptr;
    }
    const PFN_vkVoidFunction next = data->next_get_device_proc_addr(device, name);
    if (PFN_vkVoidFunction own = find_intercept(device_intercepts, name); own != nullptr && next != nullptr) {
        return own;
    }
    return next;
}

} // namespace

ZENFOLD_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* version)
{
    if (version == nullptr || version->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (version->loaderLayerInterfaceVersion < 2) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    version->loaderLayerInterfaceVersion = 2;
    version->pfnGetInstanceProcAddr = fault_GetInstanceProcAddr;
    version->pfnGetDeviceProcAddr = fault_GetDeviceProcAddr;
    version->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
